// What leaves the organisation from an insight, typed: the download gate of
// the share graphic, the Markdown export, publishing to the hosted service
// (publish, republish, revoke, and the publication history the ledger review
// lists), and the share requests that the gate queues, with their approval.
import { queryOptions, useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { api } from '@/lib/api';
import { insightKeys } from './api';

export type DownloadAnswer =
  | { decision: 'allow'; insight: { id: string; title: string; tlp: string } }
  | { decision: 'requires_approval'; share_request_id: string }
  | { decision: 'denied'; reason: string };

export interface MarkdownFile {
  markdown: string;
  filename: string;
}

export interface PublishAnswer {
  job_id: string;
  public_url: string;
  version: number;
  content_hash: string;
  same_content: boolean;
}

export interface ShareRequest {
  id: string;
  created_at: string;
  requester_tenant_id: string;
  insight_id: string;
  target: 'ferv' | 'export';
  requested_slug?: string;
  request_status: string;
  decided_by_user_id?: string;
  decided_at: string;
  reason?: string;
  expires_at: string;
}

export interface PublicationEvent {
  id: string;
  action: string;
  timestamp: string;
  actor: string;
  tx_id: number;
  detail?: string;
  resource_id: string;
}

const path = (id: string, what: string) => `/insight/${encodeURIComponent(id)}/${what}/`;

export const sharing = {
  // The gate answers 202 and 403 with a decision of their own, not an error.
  download: async (id: string): Promise<DownloadAnswer> => {
    const r = await api.post<DownloadAnswer>(path(id, 'download')).catch((e: unknown) => {
      const body = (e as { body?: Record<string, unknown> }).body;
      if (body && body.decision === 'denied') return body as unknown as DownloadAnswer;
      throw e;
    });
    return r;
  },
  exportMarkdown: (id: string, include_query: boolean) => api.post<MarkdownFile>(path(id, 'export'), { include_query }),
  publish: (id: string, slug: string, hero_layout: string) => api.post<PublishAnswer>(path(id, 'publish'), { slug, hero_layout }),
  republish: (id: string, hero_layout: string) => api.post<PublishAnswer>(path(id, 'republish'), { hero_layout }),
  revoke: (id: string, reason: string, show_reason: boolean) =>
    api.post<{ status: string; insight_id: string }>(path(id, 'revoke'), { reason, show_reason }),
  // The tenant's publication records in the ledger review (organisation administrators).
  history: async (id: string): Promise<PublicationEvent[]> => {
    const r = await api.get<{ records: PublicationEvent[] }>('/ledger/', { source: 'insight' });
    return r.records.filter((e) => e.resource_id === id);
  },
  requests: (target: string) => api.get<{ requests: ShareRequest[]; count: number }>('/insight-share-request/', { target }),
  count: () => api.get<{ count: number }>('/insight-share-request/', { count_only: 1 }),
  approve: (id: string) => api.post<{ status: string }>(`/insight-share-request/${encodeURIComponent(id)}/approve/`),
  reject: (id: string, reason: string) =>
    api.post<{ status: string; reason: string }>(`/insight-share-request/${encodeURIComponent(id)}/reject/`, { reason }),
  withdraw: (id: string) => api.post<{ status: string }>(`/insight-share-request/${encodeURIComponent(id)}/withdraw/`),
};

export const sharingKeys = {
  requests: (target: string) => ['share-requests', target] as const,
  count: () => ['share-requests', 'count'] as const,
  all: () => ['share-requests'] as const,
  history: (id: string) => ['insights', 'history', id] as const,
};

export function useShareRequests(target: string, enabled: boolean) {
  return useQuery(queryOptions({ queryKey: sharingKeys.requests(target), queryFn: () => sharing.requests(target), enabled }));
}
export function useShareRequestCount(enabled: boolean) {
  return useQuery({ queryKey: sharingKeys.count(), queryFn: sharing.count, enabled, refetchInterval: 60_000 });
}
export function usePublicationHistory(id: string, enabled: boolean) {
  return useQuery({ queryKey: sharingKeys.history(id), queryFn: () => sharing.history(id), enabled, retry: false });
}

function useInvalidate() {
  const qc = useQueryClient();
  return () => {
    void qc.invalidateQueries({ queryKey: sharingKeys.all() });
    void qc.invalidateQueries({ queryKey: insightKeys.all() });
  };
}
export function useDownload(id: string) {
  const invalidate = useInvalidate();
  return useMutation({ mutationFn: () => sharing.download(id), onSuccess: invalidate });
}
export function useExportMarkdown(id: string) {
  return useMutation({ mutationFn: (includeQuery: boolean) => sharing.exportMarkdown(id, includeQuery) });
}
export function usePublish(id: string) {
  const invalidate = useInvalidate();
  return useMutation({
    mutationFn: (v: { slug?: string; hero_layout: string; again: boolean }) =>
      v.again ? sharing.republish(id, v.hero_layout) : sharing.publish(id, v.slug ?? '', v.hero_layout),
    onSuccess: invalidate,
  });
}
export function useRevoke(id: string) {
  const invalidate = useInvalidate();
  return useMutation({ mutationFn: (v: { reason: string; show: boolean }) => sharing.revoke(id, v.reason, v.show), onSuccess: invalidate });
}
export function useDecide() {
  const invalidate = useInvalidate();
  return useMutation({
    mutationFn: (v: { id: string; approve: boolean; reason?: string }) => (v.approve ? sharing.approve(v.id) : sharing.reject(v.id, v.reason ?? '')),
    onSuccess: invalidate,
  });
}
export function useWithdraw() {
  const invalidate = useInvalidate();
  return useMutation({ mutationFn: (id: string) => sharing.withdraw(id), onSuccess: invalidate });
}
