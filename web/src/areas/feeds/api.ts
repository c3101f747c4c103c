// The tenant's intelligence feed routes, typed: the settings (secrets only as
// set or not), polls of all feeds or one, and the ingest log; with the keys
// and query options of what the cache holds.
import { queryOptions } from '@tanstack/react-query';
import { api } from '@/lib/api';

export const FEEDS = ['threatfox', 'urlhaus', 'malwarebazaar', 'alienvault_otx', 'taxii'] as const;
export type FeedName = (typeof FEEDS)[number];

export interface FeedConfig {
  feeds_enabled: boolean;
  feed_poll_interval_min: number;
  threatfox_configured: boolean;
  threatfox_enabled: boolean;
  urlhaus_configured: boolean;
  urlhaus_enabled: boolean;
  malwarebazaar_configured: boolean;
  malwarebazaar_enabled: boolean;
  otx_configured: boolean;
  otx_enabled: boolean;
  taxii_configured: boolean;
  taxii_enabled: boolean;
  taxii_server_url: string;
  taxii_collection: string;
  taxii_auth_type: string;
  feed_last_poll_at: Record<string, string> | null;
}

// Every member optional: what is left out stays as stored.
export type FeedPatch = Partial<{
  feeds_enabled: boolean;
  feed_poll_interval_min: number;
  threatfox_api_key: string;
  threatfox_enabled: boolean;
  urlhaus_api_key: string;
  urlhaus_enabled: boolean;
  malwarebazaar_api_key: string;
  malwarebazaar_enabled: boolean;
  alienvault_otx_api_key: string;
  otx_enabled: boolean;
  taxii_enabled: boolean;
  taxii_server_url: string;
  taxii_collection: string;
  taxii_auth_type: string;
  taxii_credential: string;
}>;

export interface FeedResult {
  feed: string;
  ingested: number;
  skipped: number;
  errors: number;
  error_message?: string;
  duration: string;
}

export interface FeedLogEntry {
  id: string;
  feed: string;
  status: 'success' | 'partial' | 'error';
  ingested: number;
  skipped: number;
  errors: number;
  error_message?: string;
  duration_ms: number;
  trigger: string;
  created_at: string;
}

export const feeds = {
  config: () => api.get<FeedConfig>('/feeds/config/'),
  update: (p: FeedPatch) => api.put<FeedConfig>('/feeds/config/', p),
  pollAll: () => api.post<{ results: FeedResult[] | null }>('/feeds/poll/'),
  pollOne: (feed: FeedName) => api.post<FeedResult>(`/feeds/poll/${feed}/`),
  logs: (limit = 50) => api.get<{ logs: FeedLogEntry[] }>('/feeds/logs/', { limit }),
};

export const feedKeys = {
  config: () => ['feed-config'] as const,
  logs: () => ['feed-logs'] as const,
};

export const feedQueries = {
  config: () => queryOptions({ queryKey: feedKeys.config(), queryFn: feeds.config }),
  logs: () => queryOptions({ queryKey: feedKeys.logs(), queryFn: () => feeds.logs() }),
};
