// The campaign routes of the API, typed: the list, one campaign, its changes
// and insight links, and the dashboard roll-up; with the keys and query
// options of what the cache holds.
import { queryOptions } from '@tanstack/react-query';
import { errorOf, request, api } from '@/lib/api';

export interface InsightBrief {
  id: string;
  title: string;
  summary: string;
  impact: string;
  tlp: string;
}

export interface CampaignFields {
  name: string;
  description: string;
  objective: string;
  impact: string;
  query: string;
  tlp: string;
  targeted: boolean;
  active: boolean;
}

export interface Campaign extends CampaignFields {
  id: string;
  created_at: string;
  updated_at: string;
  insights: InsightBrief[];
}

export interface CampaignPage {
  rows: Campaign[];
  total: number;
  limit: number;
  offset: number;
}

export interface Rollup {
  id: string;
  name: string;
  impact: string;
  updated_at: string;
  insights_count: number;
  clusters_count: number;
  orgs_count: number;
  tlp_mix: Record<'white' | 'green' | 'amber' | 'red', number>;
  activity_buckets: number[];
  bucket_start_date: string;
}

export const PAGE = 25;
const NAMES = 500;

// The link routes answer the plain text "OK".
async function changeLink(method: 'POST' | 'DELETE', campaign: string, insight: string): Promise<void> {
  const r = await request<Response>(`/campaign/${encodeURIComponent(campaign)}/insights/${encodeURIComponent(insight)}/`, {
    method,
    raw: true,
  });
  if (!r.ok) throw await errorOf(r);
}

export const campaigns = {
  list: (offset: number) => api.get<CampaignPage>('/campaign/', { limit: PAGE, offset }),
  // The largest page the route answers, for picking a campaign by name.
  names: () => api.get<CampaignPage>('/campaign/', { limit: NAMES }),
  get: (id: string) => api.get<Campaign>(`/campaign/${encodeURIComponent(id)}/`),
  create: (f: CampaignFields) => api.post<Campaign>('/campaign/', f),
  update: (id: string, f: CampaignFields) => api.put<Campaign>(`/campaign/${encodeURIComponent(id)}/`, f),
  archive: (id: string) => api.del<void>(`/campaign/${encodeURIComponent(id)}/`),
  link: (id: string, insight: string) => changeLink('POST', id, insight),
  unlink: (id: string, insight: string) => changeLink('DELETE', id, insight),
  dashboard: (limit: number) => api.get<Rollup[]>('/campaign/dashboard/', { limit }),
};

export const campaignKeys = {
  all: () => ['campaigns'] as const,
  list: (offset: number) => ['campaigns', 'list', offset] as const,
  names: () => ['campaigns', 'names'] as const,
  one: (id: string) => ['campaigns', 'one', id] as const,
  dashboard: (limit: number) => ['campaigns', 'dashboard', limit] as const,
};

export const campaignQueries = {
  list: (offset: number) => queryOptions({ queryKey: campaignKeys.list(offset), queryFn: () => campaigns.list(offset) }),
  names: () => queryOptions({ queryKey: campaignKeys.names(), queryFn: campaigns.names, staleTime: 30_000 }),
  one: (id: string) => queryOptions({ queryKey: campaignKeys.one(id), queryFn: () => campaigns.get(id) }),
  dashboard: (limit: number) => queryOptions({ queryKey: campaignKeys.dashboard(limit), queryFn: () => campaigns.dashboard(limit) }),
};
