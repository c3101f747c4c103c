// The tenant dashboard's routes, typed: the overview (figures, newest nodes
// and insights, two seven-day series) and the indicator breakdown of the
// tenant or of one of its consortia; with the keys and query options of what
// the cache holds.
import { queryOptions } from '@tanstack/react-query';
import { api } from '@/lib/api';

export interface SeriesPoint {
  date: string;
  count: number;
}

export interface Overview {
  graph: {
    total_nodes: number;
    total_edges: number;
    nodes_last_24h: number;
    edges_last_24h: number;
    nodes_last_7d: number;
    clusters: number;
    hbi: number;
    nbi: number;
  };
  bounties: { total: number; open: number; closed: number; total_value_usd: number; high_priority: number };
  submissions: { total: number; pending: number; approved: number; rejected: number; approval_rate: number };
  insights: { total: number; last_24h: number; last_7d: number; from_consortium: number; from_consortium_last_7d: number };
  detections: { org: number; org_last_7d: number; mine: number; mine_last_7d: number };
  recent_nodes: { id: string; type_name: string; label: string; created_at: string }[];
  recent_insights: { id: string; title: string; created_at: string }[];
  series_7d: { consortium_insights: SeriesPoint[]; detection_hits: SeriesPoint[] };
}

export interface Breakdown {
  total_nodes: number;
  nbi: number;
  hbi: number;
  nodes_last_7d: number;
}

export const dashboard = {
  overview: () => api.get<Overview>('/dashboard/'),
  breakdown: (consortium: string) => api.get<Breakdown>('/dashboard/indicator-breakdown/', { consortium }),
};

export const dashboardKeys = {
  all: () => ['dashboard'] as const,
  overview: () => ['dashboard', 'overview'] as const,
  breakdown: (consortium: string) => ['dashboard', 'breakdown', consortium] as const,
};

export const dashboardQueries = {
  overview: () => queryOptions({ queryKey: dashboardKeys.overview(), queryFn: dashboard.overview }),
  breakdown: (consortium: string) =>
    queryOptions({ queryKey: dashboardKeys.breakdown(consortium), queryFn: () => dashboard.breakdown(consortium) }),
};
