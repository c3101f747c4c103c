// The detection pages' reads and changes as hooks. A change to a watch query
// reads the list again; a run does too (its counters moved).
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { detectionKeys, detectionQueries, detections, type WatchQueryInput } from './api';

export function useRules(engine: string) {
  return useQuery(detectionQueries.rules(engine));
}

export function useSince(since: string, source: string) {
  return useQuery(detectionQueries.since(since, source));
}

export function useWatchQueries() {
  return useQuery(detectionQueries.watchQueries());
}

function useRefresh() {
  const qc = useQueryClient();
  return () => void qc.invalidateQueries({ queryKey: detectionKeys.watchQueries() });
}

export function useCreateWatchQuery() {
  const refresh = useRefresh();
  return useMutation({ mutationFn: (b: WatchQueryInput) => detections.create(b), onSuccess: refresh });
}

export function useUpdateWatchQuery() {
  const refresh = useRefresh();
  return useMutation({
    mutationFn: ({ id, body }: { id: string; body: Partial<WatchQueryInput> & { enabled?: boolean } }) =>
      detections.update(id, body),
    onSuccess: refresh,
  });
}

export function useDisableWatchQuery() {
  const refresh = useRefresh();
  return useMutation({ mutationFn: (id: string) => detections.disable(id), onSuccess: refresh });
}

export function useRunWatchQuery() {
  const refresh = useRefresh();
  return useMutation({ mutationFn: (id: string) => detections.run(id), onSettled: refresh });
}

export function usePublishWatchQuery() {
  return useMutation({ mutationFn: ({ id, consortia }: { id: string; consortia: string[] }) => detections.publish(id, consortia) });
}
