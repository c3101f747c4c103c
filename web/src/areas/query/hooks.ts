// The query console's reads and changes as hooks.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { nqql, queryKeys, queryQueries } from './api';
import { runOnSubject } from './subject';

export function useSavedQueries(enabled: boolean) {
  return useQuery({ ...queryQueries.saved(), enabled });
}

export function useRunQuery() {
  return useMutation({ mutationFn: nqql.run });
}

export function useParseQuery() {
  return useMutation({ mutationFn: nqql.parse });
}

export function useSaveQuery() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ name, query }: { name: string; query: string }) => nqql.save(name, query),
    onSuccess: () => qc.invalidateQueries({ queryKey: queryKeys.saved() }),
  });
}

export function useRunOnSubject() {
  return useMutation({ mutationFn: runOnSubject });
}
