// The inventory's mutations and reads; a finished import or match refreshes
// every node list and neighbourhood in the cache.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { graphKeys } from '@/areas/graph/api';
import { inventory, inventoryKeys, type FetchOptions, type IntunePull, type NessusPull } from './api';

function useRefreshGraph() {
  const qc = useQueryClient();
  return () => {
    void qc.invalidateQueries({ queryKey: graphKeys.nodes() });
    void qc.invalidateQueries({ queryKey: graphKeys.neighbors() });
    void qc.invalidateQueries({ queryKey: ['inventory'] });
  };
}

export function useImportJSON() {
  const refresh = useRefreshGraph();
  return useMutation({ mutationFn: (text: string) => inventory.importJSON(text), onSuccess: refresh });
}
export function useImportNessus() {
  const refresh = useRefreshGraph();
  return useMutation({
    mutationFn: ({ file, onProgress }: { file: File; onProgress: (f: number) => void }) => inventory.importNessus(file, onProgress),
    onSuccess: refresh,
  });
}
export function usePullNessus() {
  const refresh = useRefreshGraph();
  return useMutation({ mutationFn: (b: NessusPull) => inventory.pullNessus(b), onSuccess: refresh });
}
export function usePullIntune() {
  const refresh = useRefreshGraph();
  return useMutation({ mutationFn: (b: IntunePull) => inventory.pullIntune(b), onSuccess: refresh });
}
export function useSync() {
  const refresh = useRefreshGraph();
  return useMutation({ mutationFn: (b: FetchOptions) => inventory.sync(b), onSuccess: refresh });
}
export function useLink() {
  const refresh = useRefreshGraph();
  return useMutation({ mutationFn: (b: { enrich: boolean; api_key?: string }) => inventory.link(b), onSuccess: refresh });
}
export function useMatch() {
  const refresh = useRefreshGraph();
  return useMutation({ mutationFn: (b: FetchOptions) => inventory.match(b), onSuccess: refresh });
}
export function useExposures(system: string | null) {
  return useQuery({
    queryKey: inventoryKeys.exposures(system ?? ''),
    queryFn: () => inventory.exposures(system ?? ''),
    enabled: !!system,
  });
}
