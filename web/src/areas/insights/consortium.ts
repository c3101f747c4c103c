// Sharing an insight into a consortium (with the cascade of the nodes its
// query finds) and taking it out again, and composing an insight with its
// nodes and actions: typed routes and hooks.
import { useMutation, useQueryClient } from '@tanstack/react-query';
import { api } from '@/lib/api';
import { insightKeys, type Insight, type InsightTexts } from './api';

export interface CascadeResult {
  nodes_total: number;
  nodes_shared: number;
  nodes_awaiting_approval: number;
  nodes_skipped: number;
  nodes_failed: number;
  failure_messages?: string[];
  query_unavailable?: boolean;
}

export interface ShareAnswer {
  status: 'shared';
  cascade?: CascadeResult;
  cascade_error?: string;
}

export interface ComposeNode {
  type_name: string;
  properties: Record<string, string>;
}

export interface ComposeAction {
  action: string;
  args: string[];
}

export interface ComposeActionResult {
  action: string;
  args?: string[];
  status: 'applied' | 'dispatched' | 'failed' | 'skipped';
  run_id?: string;
  error?: string;
}

export interface ComposeAnswer {
  insight: Insight;
  nodes_created: number;
  node_ids: string[];
  actions: ComposeActionResult[];
  warnings: string[];
}

export function useShareInsight(id: string) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (consortium: string) =>
      api.post<ShareAnswer>(`/insight/${encodeURIComponent(id)}/share/`, { consortium_id: consortium }),
    onSuccess: () => qc.invalidateQueries({ queryKey: insightKeys.all() }),
  });
}

export function useUnshareInsight(id: string) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: () => api.del<{ status: string }>(`/insight/${encodeURIComponent(id)}/share/`),
    onSuccess: () => qc.invalidateQueries({ queryKey: insightKeys.all() }),
  });
}

export function useCompose() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (body: { insight: InsightTexts; nodes: ComposeNode[]; actions: ComposeAction[] }) =>
      api.post<ComposeAnswer>('/insight/compose/', body),
    onSuccess: () => qc.invalidateQueries({ queryKey: insightKeys.all() }),
  });
}
