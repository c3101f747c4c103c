// The graph signature routes, typed: a cluster's signatures with their
// versions, ranking a selection against the stored ones, a cluster's drift,
// sharing, and the tenant's scoring settings and status; with the keys and
// query options of what the cache holds.
import { queryOptions } from '@tanstack/react-query';
import { api } from '@/lib/api';

export interface LensScore {
  lens: string;
  score: number;
  shared: { label: string; motif: string; count: number }[] | null;
}

export interface Signature {
  id: string;
  name: string;
  description: string;
  primary_lens: string;
  gsig: string;
  node_count: number;
  edge_count: number;
  archived: boolean;
  created_at: string;
  updated_at: string;
  pending_review?: boolean;
  cluster_id?: string;
  cluster_name?: string;
  creator_email?: string;
  consortium_id?: string;
  consortium_name?: string;
  previous_version_id?: string;
  owner_org?: string;
  external?: boolean;
}

export interface RankedMatch {
  signature_id: string;
  name: string;
  gsig: string;
  cluster_id?: string;
  cluster_name?: string;
  best_score: number;
  scores: LensScore[];
  shared?: boolean;
  owner_org?: string;
  external?: boolean;
}

export interface Drift {
  comparable: boolean;
  similarity: number;
  drift: number;
  baseline_nodes: number;
  recent_nodes: number;
  window_days: number;
  scores: LensScore[] | null;
}

export interface ScoringConfig {
  scoring_enabled: boolean;
  interval_minutes: number;
  min_score: number;
  lenses: string[] | null;
  max_clusters_per_run: number;
  include_unattached: boolean;
  drift_enabled: boolean;
  drift_window_days: number;
  drift_threshold: number;
  last_run_at?: string;
}

export type ScoringPatch = Partial<Omit<ScoringConfig, 'last_run_at'>>;

export interface ScoringStatus {
  enabled: boolean;
  queued: number;
  scored_total: number;
  alerts_total: number;
  last_run_at?: string;
  running: boolean;
}

export const LENSES = ['topology', 'typed-indicators', 'tradecraft'] as const;

export const signatures = {
  ofCluster: (cluster: string) => api.get<{ signatures: Signature[] }>('/signature/', { cluster_id: cluster }),
  get: (id: string) => api.get<Signature>(`/signature/${id}/`),
  create: (body: { name: string; description?: string; node_ids: string[]; cluster_id?: string }) =>
    api.post<Signature>('/signature/', body),
  score: (node_ids: string[]) =>
    api.post<{ matches: RankedMatch[]; node_count: number; edge_count: number }>('/signature/score/', { node_ids }),
  staleness: (id: string) => api.get<{ stale: boolean; scores: LensScore[] }>(`/signature/${id}/staleness/`),
  recompute: (id: string) => api.post<Signature>(`/signature/${id}/recompute/`),
  detach: (id: string) => api.post<Signature>(`/signature/${id}/detach/`),
  remove: (id: string) => api.del<{ deleted: string }>(`/signature/${id}/`),
  share: (id: string, consortium_id: string) => api.post<Signature>(`/signature/${id}/share/`, { consortium_id }),
  unshare: (id: string) => api.post<Signature>(`/signature/${id}/unshare/`),
  drift: (cluster: string) => api.get<Drift>(`/signature/cluster/${cluster}/drift/`),
  config: () => api.get<ScoringConfig>('/signature/config/'),
  updateConfig: (p: ScoringPatch) => api.put<ScoringConfig>('/signature/config/', p),
  status: () => api.get<ScoringStatus>('/signature/scoring/status/'),
  run: () => api.post<{ alerts_created: number }>('/signature/scoring/run/'),
};

export const signatureKeys = {
  all: () => ['signatures'] as const,
  ofCluster: (cluster: string) => ['signatures', 'cluster', cluster] as const,
  one: (id: string) => ['signatures', 'one', id] as const,
  drift: (cluster: string) => ['signatures', 'drift', cluster] as const,
  config: () => ['signature-config'] as const,
  status: () => ['signature-status'] as const,
};

export const signatureQueries = {
  ofCluster: (cluster: string) =>
    queryOptions({ queryKey: signatureKeys.ofCluster(cluster), queryFn: () => signatures.ofCluster(cluster) }),
  one: (id: string) => queryOptions({ queryKey: signatureKeys.one(id), queryFn: () => signatures.get(id) }),
  drift: (cluster: string) => queryOptions({ queryKey: signatureKeys.drift(cluster), queryFn: () => signatures.drift(cluster) }),
  config: () => queryOptions({ queryKey: signatureKeys.config(), queryFn: signatures.config }),
  status: () => queryOptions({ queryKey: signatureKeys.status(), queryFn: signatures.status }),
};
