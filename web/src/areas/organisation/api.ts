// The organisation's TLP:WHITE feed routes, typed: its status, the switch, a
// pass of the broker's indicator feed and a copy of the platform graph's
// TLP:WHITE nodes; with the keys and query options of what the cache holds.
import { queryOptions } from '@tanstack/react-query';
import { api, request } from '@/lib/api';

export interface TlpWhiteStatus {
  last_sync_at: string | null;
  graph_last_sync_at: string | null;
  last_sync_tx: number;
  sync_count: number;
  balance_nqx: string;
  feed_enabled: boolean;
  graph_sync_count: number;
}

export interface SyncResult {
  ingested: number;
  last_tx_id: number;
}

export interface GraphSyncResult {
  synced: number;
  skipped: number;
  total: number;
}

export const tlpWhite = {
  status: () => api.get<TlpWhiteStatus>('/tlp-white/status/'),
  setFeed: (enabled: boolean) => request<{ feed_enabled: boolean }>('/tlp-white/feed/', { method: 'PATCH', body: { enabled } }),
  sync: () => api.post<SyncResult>('/tlp-white/sync/'),
  graphSync: () => api.post<GraphSyncResult>('/tlp-white/graph-sync/'),
};

export const organisationKeys = {
  tlpWhite: () => ['tlp-white-status'] as const,
};

export const organisationQueries = {
  tlpWhite: () => queryOptions({ queryKey: organisationKeys.tlpWhite(), queryFn: tlpWhite.status }),
};
