// The watch lists' reads and changes as hooks. Posting or closing a list
// reads the consortium's lists again; dismissing reads the matches again.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { watchListKeys, watchListQueries, watchLists } from './api';

export function useWatchLists(consortium: string) {
  return useQuery(watchListQueries.lists(consortium));
}

export function useWatchMatches(enabled: boolean) {
  return useQuery({ ...watchListQueries.matches(), enabled });
}

export function useCreateWatchList(consortium: string) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (body: { title: string; query: string; tlp: string }) => watchLists.create(consortium, body),
    onSuccess: () => qc.invalidateQueries({ queryKey: watchListKeys.lists(consortium) }),
  });
}

export function useCloseWatchList(consortium: string) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (id: string) => watchLists.close(consortium, id),
    onSuccess: () => qc.invalidateQueries({ queryKey: watchListKeys.lists(consortium) }),
  });
}

export function useDismissMatch() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (id: string) => watchLists.dismiss(id),
    onSuccess: () => qc.invalidateQueries({ queryKey: watchListKeys.matches() }),
  });
}

export function useDismissAllMatches() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: () => watchLists.dismissAll(),
    onSuccess: () => qc.invalidateQueries({ queryKey: watchListKeys.matches() }),
  });
}
