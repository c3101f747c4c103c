// The community schema page's reads and changes as hooks; after each change
// the rows are read again.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { communityKeys, communityQueries, communitySchemas, parseDefinitions, type CommunitySchema } from './api';

export function useCommunitySchemas(enabled: boolean) {
  return useQuery({ ...communityQueries.list(), enabled });
}

// The create form (no row) or the edit form of a row; the type definitions
// text must be a JSON object, or empty.
export function useSaveCommunitySchema() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ row, name, description, defs }: { row: CommunitySchema | null; name: string; description: string; defs: string }) => {
      const input = { name, description, type_definitions: parseDefinitions(defs) };
      return row ? communitySchemas.update(row.id, input) : communitySchemas.create(input);
    },
    onSuccess: () => qc.invalidateQueries({ queryKey: communityKeys.list() }),
  });
}

// A change of a row from the list: the rows are read again whatever its outcome.
function useRowChange<T, V>(mutationFn: (v: V) => Promise<T>) {
  const qc = useQueryClient();
  return useMutation({ mutationFn, onSettled: () => void qc.invalidateQueries({ queryKey: communityKeys.list() }) });
}

export const useSetPublished = () =>
  useRowChange(({ row, published }: { row: CommunitySchema; published: boolean }) => communitySchemas.setPublished(row.id, published));
export const useSeedCommunity = () => useRowChange(() => communitySchemas.seed());
export const useRemoveCommunitySchema = () => useRowChange((row: CommunitySchema) => communitySchemas.remove(row.id));
