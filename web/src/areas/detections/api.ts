// The detection routes, typed: the rule feed by engine, the count of new
// detections, and the organisation watch queries (edit, disable, run with the
// found subgraph, publish into consortium watch lists); with the keys and
// query options of what the cache holds.
import { queryOptions } from '@tanstack/react-query';
import { api } from '@/lib/api';
import type { GraphEdge, GraphNode } from '@/lib/types';

export const ENGINES = ['yara', 'sigma', 'snort', 'suricata', 'custom', 'splunk', 'elastic'] as const;
export const SEVERITIES = ['low', 'medium', 'high', 'critical'] as const;

// The connector routes, with the product each one reads.
export const CONNECTORS = [
  { product: 'Generic (normalised form)', path: '/detection/import/' },
  { product: 'Elastic Security', path: '/detection/import/elastic/' },
  { product: 'Splunk', path: '/detection/import/splunk/' },
  { product: 'Microsoft Sentinel', path: '/detection/import/sentinel/' },
  { product: 'CrowdStrike Falcon', path: '/detection/import/crowdstrike/' },
  { product: 'Google SecOps', path: '/detection/import/google-secops/' },
  { product: 'IBM QRadar', path: '/detection/import/qradar/' },
] as const;

export interface Rule {
  id: string;
  name: string;
  engine: string;
  content: string;
  tlp: string;
  created_at: string;
  updated_at: string;
}
export interface RuleFeed {
  rules: Rule[];
  count: number;
}
export interface SinceCount {
  count: number;
  since: string;
  latest?: string;
  source?: string;
}

export interface WatchQuery {
  id: string;
  created_at: string;
  updated_at: string;
  name: string;
  query: string;
  severity: string;
  enabled?: boolean;
  on_match_action?: string;
  on_match_args?: string[];
  last_run_at?: string;
  last_match_count?: number;
  total_match_count?: number;
  attribution?: { display: string };
}
export interface WatchQueryInput {
  name: string;
  query: string;
  severity: string;
  on_match_action: string;
  on_match_args: string[];
}
export interface WatchRun {
  match_count: number;
  subgraph: { nodes: GraphNode[]; edges: GraphEdge[]; truncated?: boolean };
}
export interface Published {
  published: { id: string; consortium_id: string; title: string }[];
}

const seg = encodeURIComponent;
const one = (id: string) => `/detection/bolos/${seg(id)}/`;

export const detections = {
  rules: (engine: string) => api.get<RuleFeed>('/detection/rules/', engine ? { engine } : undefined),
  since: (since: string, source: string) =>
    api.get<SinceCount>('/detection/since/', { ...(since ? { since } : {}), ...(source ? { source } : {}) }),
  watchQueries: () => api.get<WatchQuery[]>('/detection/bolos/'),
  create: (body: WatchQueryInput) => api.post<WatchQuery>('/detection/bolos/', body),
  update: (id: string, body: Partial<WatchQueryInput> & { enabled?: boolean }) => api.put<WatchQuery>(one(id), body),
  disable: (id: string) => api.del<{ status: string }>(one(id)),
  run: (id: string) => api.post<WatchRun>(`${one(id)}run/`),
  publish: (id: string, consortium_ids: string[]) => api.post<Published>(`${one(id)}publish/`, { consortium_ids }),
};

export const detectionKeys = {
  rules: (engine: string) => ['detection-rules', engine] as const,
  since: (since: string, source: string) => ['detection-since', since, source] as const,
  watchQueries: () => ['watch-queries'] as const,
};

export const detectionQueries = {
  rules: (engine: string) => queryOptions({ queryKey: detectionKeys.rules(engine), queryFn: () => detections.rules(engine) }),
  since: (since: string, source: string) =>
    queryOptions({ queryKey: detectionKeys.since(since, source), queryFn: () => detections.since(since, source), retry: false }),
  watchQueries: () => queryOptions({ queryKey: detectionKeys.watchQueries(), queryFn: detections.watchQueries }),
};
