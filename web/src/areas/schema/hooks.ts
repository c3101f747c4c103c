// The schema page's reads and changes as hooks. A change to the versions also
// makes the graph's view of the active schema fetch again.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { graphKeys } from '@/areas/graph/api';
import { schema, schemaKeys, schemaQueries } from './api';

export const useVersions = () => useQuery(schemaQueries.versions());
export const useCommunity = () => useQuery(schemaQueries.community());
export const useLabels = () => useQuery(schemaQueries.labels());
export const useSemanticLabels = () => useQuery(schemaQueries.semantic());

function useVersionChange<A, R>(fn: (a: A) => Promise<R>) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: fn,
    onSuccess: () => {
      void qc.invalidateQueries({ queryKey: schemaKeys.versions() });
      void qc.invalidateQueries({ queryKey: graphKeys.schema() });
    },
  });
}

export const useCreateVersion = () => useVersionChange(schema.create);
export const useSetDefinitions = () => useVersionChange((a: { id: string; defs: unknown }) => schema.setDefinitions(a.id, a.defs));
export const usePublish = () => useVersionChange(schema.publish);
export const useRollback = () => useVersionChange(schema.rollback);
export const useAdopt = () => useVersionChange(schema.adopt);

export function useSetVocabulary(semantic: boolean) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: semantic ? schema.setSemantic : schema.setLabels,
    onSuccess: () => qc.invalidateQueries({ queryKey: semantic ? schemaKeys.semantic() : schemaKeys.labels() }),
  });
}
