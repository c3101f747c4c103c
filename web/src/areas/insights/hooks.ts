// The insight reads and changes as hooks; a change invalidates the lists,
// facets and calendar it touches, and the insight itself.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { insightKeys, insightQueries, insights, type Filter, type InsightTexts } from './api';

export function useInsightList(f: Filter, offset: number, enabled: boolean) {
  return useQuery({ ...insightQueries.list(f, offset), enabled });
}
export function useInsightFacets(f: Filter, enabled: boolean) {
  return useQuery({ ...insightQueries.facets(f), enabled });
}
export function useInsightActivity(days: number, enabled: boolean) {
  return useQuery({ ...insightQueries.activity(days), enabled });
}
export function useInsight(id: string, enabled: boolean) {
  return useQuery({ ...insightQueries.one(id), enabled });
}
export function useNodeInsights(node: string, enabled: boolean) {
  return useQuery({ ...insightQueries.forNode(node), enabled });
}
export function useInsightNotices(enabled: boolean) {
  return useQuery({ ...insightQueries.notices(), enabled, refetchInterval: 60_000 });
}

function useInvalidateInsights() {
  const qc = useQueryClient();
  return () => qc.invalidateQueries({ queryKey: insightKeys.all() });
}

export function useCreateInsight() {
  const invalidate = useInvalidateInsights();
  return useMutation({ mutationFn: (t: InsightTexts) => insights.create(t), onSuccess: invalidate });
}
export function useUpdateInsight(id: string) {
  const invalidate = useInvalidateInsights();
  return useMutation({ mutationFn: (t: InsightTexts) => insights.update(id, t), onSuccess: invalidate });
}
export function useInsightStatus(id: string) {
  const invalidate = useInvalidateInsights();
  return useMutation({ mutationFn: (status: string) => insights.setStatus(id, status), onSuccess: invalidate });
}
export function useArchiveInsight(id: string) {
  const invalidate = useInvalidateInsights();
  return useMutation({ mutationFn: () => insights.archive(id), onSuccess: invalidate });
}
export function useForkInsight(id: string) {
  const invalidate = useInvalidateInsights();
  return useMutation({ mutationFn: () => insights.fork(id), onSuccess: invalidate });
}
export function useLinkNode(id: string) {
  const invalidate = useInvalidateInsights();
  return useMutation({ mutationFn: (node: string) => insights.link(id, node), onSuccess: invalidate });
}
export function useUnlinkNode(id: string) {
  const invalidate = useInvalidateInsights();
  return useMutation({ mutationFn: (node: string) => insights.unlink(id, node), onSuccess: invalidate });
}
export function useDismissNotice() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (id: string) => insights.dismiss(id),
    onSuccess: () => qc.invalidateQueries({ queryKey: insightKeys.notices() }),
  });
}
export function useReadAllNotices() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: () => insights.readAll(),
    onSuccess: () => qc.invalidateQueries({ queryKey: insightKeys.notices() }),
  });
}
