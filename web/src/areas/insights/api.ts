// The insight routes of the API, typed: the list with its filter and facets,
// the activity calendar, one insight, its changes, node links and fork, a
// node's insights, and the insight bell; with the keys and query options of
// what the cache holds.
import { queryOptions } from '@tanstack/react-query';
import { api } from '@/lib/api';
import type { GraphNode } from '@/lib/types';

export interface Attribution {
  display: string;
  tenant_slug: string;
  tenant_name: string;
  external: boolean;
}

export interface InsightRow {
  id: string;
  created_at: string;
  title: string;
  summary?: string;
  preview?: string;
  query?: string;
  tlp: string;
  impact?: string;
  insight_status?: string;
  forked_from_insight_ref?: string;
  form: string;
  edges: {
    tenant?: { id: string; name: string };
    consortium?: { id: string; name: string; slug: string };
    creator?: { username?: string; email?: string };
  };
  attribution?: Attribution;
}

export interface LinkedEdge {
  source_edge_id: string;
  type_name: string;
  from_source_node: string;
  to_source_node: string;
  tlp: string;
}

export interface Insight {
  id: string;
  created_at: string;
  title: string;
  query?: string;
  report?: string;
  summary?: string;
  tlp: string;
  impact?: string;
  insight_status?: string;
  forked_from_insight_ref?: string;
  archived?: boolean;
  public_slug?: string;
  published_version?: number;
  published_at?: string;
  revoked_at?: string;
  form: string;
  edges: {
    tenant?: { id: string; name?: string };
    creator?: { username?: string };
    consortium?: { id: string; name?: string };
    nodes?: GraphNode[];
  };
  linked_edges?: LinkedEdge[];
  attribution?: Attribution;
}

export interface Page<T> {
  rows: T[];
  total: number;
  limit: number;
  offset: number;
}

export interface Filter {
  tlp: string;
  source: string;
  form: string;
  q: string;
}

export interface Facets {
  tlp: Record<string, number>;
  form: Record<string, number>;
  source: { mine: number; shared: number };
  total: number;
}

export interface Activity {
  days: { date: string; count: number }[];
  max: number;
  total: number;
}

export interface InsightTexts {
  title?: string;
  report?: string;
  summary?: string;
  query?: string;
  tlp?: string;
  impact?: string;
}

export interface ForkResult {
  insight: Insight;
  missing_nodes: { source_node_id: string; type_name: string; primary: string; primary_field: string }[];
  missing_edges: LinkedEdge[];
}

export interface InsightNotice {
  id: string;
  created_at: string;
  insight_ref: string;
  event_type: string;
  message?: string;
}

const query = (f: Filter, extra: Record<string, string | number> = {}) => ({
  ...Object.fromEntries(Object.entries(f).filter(([, v]) => v !== '')),
  ...extra,
});

export const insights = {
  list: (f: Filter, offset: number) => api.get<Page<InsightRow>>('/insight/', query(f, { limit: 50, offset })),
  facets: (f: Filter) => api.get<Facets>('/insight/facets/', query(f)),
  activity: (days: number) => api.get<Activity>('/insight/activity/', { days }),
  get: (id: string) => api.get<Insight>(`/insight/${encodeURIComponent(id)}/`),
  create: (t: InsightTexts) => api.post<Insight>('/insight/', t),
  update: (id: string, t: InsightTexts) => api.put<Insight>(`/insight/${encodeURIComponent(id)}/`, t),
  archive: (id: string) => api.del<{ status: string }>(`/insight/${encodeURIComponent(id)}/`),
  setStatus: (id: string, status: string) => api.post<Insight>(`/insight/${encodeURIComponent(id)}/status/`, { status }),
  fork: (id: string) => api.post<ForkResult>(`/insight/${encodeURIComponent(id)}/fork/`),
  link: (id: string, node: string) =>
    api.post<{ status: string }>(`/insight/${encodeURIComponent(id)}/nodes/${encodeURIComponent(node)}/`),
  unlink: (id: string, node: string) =>
    api.del<{ status: string }>(`/insight/${encodeURIComponent(id)}/nodes/${encodeURIComponent(node)}/`),
  forNode: (node: string) => api.get<InsightRow[]>(`/graph/nodes/${encodeURIComponent(node)}/insights/`),
  notices: () => api.get<{ notifications: InsightNotice[]; count: number }>('/notifications/insights/'),
  dismiss: (id: string) => api.del<void>(`/notifications/insights/${encodeURIComponent(id)}/`),
  readAll: () => api.post<void>('/notifications/insights/mark-all-read/'),
};

export const insightKeys = {
  all: () => ['insights'] as const,
  lists: () => ['insights', 'list'] as const,
  list: (f: Filter, offset: number) => ['insights', 'list', f, offset] as const,
  facets: (f: Filter) => ['insights', 'facets', f] as const,
  activity: (days: number) => ['insights', 'activity', days] as const,
  one: (id: string) => ['insights', 'one', id] as const,
  forNode: (node: string) => ['insights', 'node', node] as const,
  notices: () => ['insight-notices'] as const,
};

export const insightQueries = {
  list: (f: Filter, offset: number) =>
    queryOptions({ queryKey: insightKeys.list(f, offset), queryFn: () => insights.list(f, offset) }),
  facets: (f: Filter) => queryOptions({ queryKey: insightKeys.facets(f), queryFn: () => insights.facets(f) }),
  activity: (days: number) => queryOptions({ queryKey: insightKeys.activity(days), queryFn: () => insights.activity(days) }),
  one: (id: string) => queryOptions({ queryKey: insightKeys.one(id), queryFn: () => insights.get(id) }),
  forNode: (node: string) => queryOptions({ queryKey: insightKeys.forNode(node), queryFn: () => insights.forNode(node) }),
  notices: () => queryOptions({ queryKey: insightKeys.notices(), queryFn: insights.notices }),
};
