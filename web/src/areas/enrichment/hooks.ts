// The enrichment pages' reads and changes as hooks.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { graphKeys } from '@/areas/graph/api';
import { enrichment, enrichmentKeys, enrichmentQueries, type LogFilter } from './api';

export function useEnrichmentConfig(enabled: boolean) {
  return useQuery({ ...enrichmentQueries.config(), enabled });
}

// A saved change answers the new settings.
export function useUpdateEnrichmentConfig() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: enrichment.updateConfig,
    onSuccess: (c) => qc.setQueryData(enrichmentKeys.config(), c),
  });
}

export function useEnrichmentLog(f: LogFilter, enabled: boolean) {
  return useQuery({ ...enrichmentQueries.logs(f), enabled });
}

export function useNodeEnrichments(id: string, enabled: boolean) {
  return useQuery({ ...enrichmentQueries.rows(id), enabled });
}

// A run over the node: its rows, the node itself and the log are read again
// whatever its outcome (a failed source leaves a row too).
export function useEnrichNode(id: string) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: () => enrichment.enrich(id),
    onSettled: () => {
      void qc.invalidateQueries({ queryKey: enrichmentKeys.rows(id) });
      void qc.invalidateQueries({ queryKey: graphKeys.node(id) });
      void qc.invalidateQueries({ queryKey: enrichmentKeys.logs() });
    },
  });
}
