// The feeds page's reads and changes as hooks. A poll reads the settings
// (last poll times) and the run history again whatever its outcome.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { feedKeys, feedQueries, feeds } from './api';

export function useFeedConfig(enabled: boolean) {
  return useQuery({ ...feedQueries.config(), enabled });
}

export function useFeedLogs(enabled: boolean) {
  return useQuery({ ...feedQueries.logs(), enabled });
}

export function useUpdateFeedConfig() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: feeds.update,
    onSuccess: (c) => qc.setQueryData(feedKeys.config(), c),
  });
}

function usePollSettled() {
  const qc = useQueryClient();
  return () => {
    void qc.invalidateQueries({ queryKey: feedKeys.config() });
    void qc.invalidateQueries({ queryKey: feedKeys.logs() });
  };
}

export function usePollAll() {
  const settled = usePollSettled();
  return useMutation({ mutationFn: feeds.pollAll, onSettled: settled });
}

export function usePollOne() {
  const settled = usePollSettled();
  return useMutation({ mutationFn: feeds.pollOne, onSettled: settled });
}
