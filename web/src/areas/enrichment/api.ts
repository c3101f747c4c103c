// The enrichment routes, typed: the tenant's settings and log (organisation
// administrators), enriching one node now and its stored rows; with the keys
// and query options of what the cache holds.
import { queryOptions } from '@tanstack/react-query';
import { api } from '@/lib/api';

export interface EnrichmentConfig {
  enrichment_enabled: boolean;
  auto_enrich_sources: string[] | null;
  reenrich_interval_hours: number;
  disabled_bundled: string[] | null;
  bundled_secrets_configured: string[] | null;
  bundled_submit_enabled: string[] | null;
  bundled_endpoints?: Record<string, string>;
}

// Every key optional; a secret or endpoint given empty removes it.
export interface ConfigPatch {
  enrichment_enabled?: boolean;
  auto_enrich_sources?: string[];
  reenrich_interval_hours?: number;
  disabled_bundled?: string[];
  bundled_secrets?: Record<string, string>;
  bundled_submit_enabled?: string[];
  bundled_endpoints?: Record<string, string>;
}

export interface SourceResult {
  source: string;
  summary: string;
  malicious: boolean;
  suspicious: boolean;
  data: Record<string, unknown> | null;
}

export interface EnrichmentRow {
  source: string;
  status: 'success' | 'error';
  summary?: string;
  error_message?: string;
  malicious: boolean;
  suspicious: boolean;
  ioc_value?: string;
  ioc_kind?: string;
  data?: Record<string, unknown>;
  fetched_at: string;
}

export interface LogEntry {
  id: string;
  node_id?: string;
  source: string;
  ioc_value?: string;
  ioc_kind?: string;
  status: 'success' | 'error';
  summary?: string;
  error_message?: string;
  malicious: boolean;
  suspicious: boolean;
  fetched_at: string;
}

export interface LogFilter {
  status: string;
  source: string;
}

// The built-in sources in the server's order, with what each needs.
export const BUILTIN_SOURCES: { name: string; secret: boolean; endpoint: boolean }[] = [
  { name: 'ip-api', secret: false, endpoint: false },
  { name: 'cape', secret: true, endpoint: true },
  { name: 'triage', secret: true, endpoint: false },
  { name: 'virustotal', secret: true, endpoint: false },
  { name: 'abuseipdb', secret: true, endpoint: false },
  { name: 'shodan', secret: true, endpoint: false },
  { name: 'greynoise', secret: true, endpoint: false },
  { name: 'urlscan', secret: true, endpoint: false },
  { name: 'censys', secret: true, endpoint: false },
  { name: 'nvd', secret: false, endpoint: false },
  { name: 'whois', secret: false, endpoint: false },
  { name: 'passivedns', secret: false, endpoint: false },
  { name: 'mitre-attack', secret: false, endpoint: false },
];

function logQuery(f: LogFilter): string {
  const q = new URLSearchParams();
  if (f.status) q.set('status', f.status);
  if (f.source) q.set('source', f.source);
  const s = q.toString();
  return s ? `?${s}` : '';
}

export const enrichment = {
  config: () => api.get<EnrichmentConfig>('/enrichment/config/'),
  updateConfig: (p: ConfigPatch) => api.put<EnrichmentConfig>('/enrichment/config/', p),
  logs: (f: LogFilter) => api.get<{ logs: LogEntry[] }>(`/enrichment/logs/${logQuery(f)}`),
  enrich: (id: string) => api.post<{ results: SourceResult[] | null }>(`/enrichment/nodes/${id}/`),
  rows: (id: string) => api.get<{ enrichments: EnrichmentRow[] }>(`/enrichment/nodes/${id}/`),
};

export const enrichmentKeys = {
  config: () => ['enrichment-config'] as const,
  logs: (f?: LogFilter) => (f ? (['enrichment-logs', f.status, f.source] as const) : (['enrichment-logs'] as const)),
  rows: (id: string) => ['enrichment-rows', id] as const,
};

export const enrichmentQueries = {
  config: () => queryOptions({ queryKey: enrichmentKeys.config(), queryFn: enrichment.config }),
  logs: (f: LogFilter) => queryOptions({ queryKey: enrichmentKeys.logs(f), queryFn: () => enrichment.logs(f) }),
  rows: (id: string) => queryOptions({ queryKey: enrichmentKeys.rows(id), queryFn: () => enrichment.rows(id) }),
};
