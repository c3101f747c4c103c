// The samples' reads and changes as hooks. A change to a node's samples reads
// its list again; the storage switch sets the switch and every node's list
// (which carries it).
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { sampleKeys, sampleQueries, samples, type PullSource } from './api';

export function useSampleStorage(enabled: boolean) {
  return useQuery({ ...sampleQueries.storage(), enabled });
}

export function useNodeSamples(node: string, enabled: boolean) {
  return useQuery({ ...sampleQueries.ofNode(node), enabled });
}

export function useSetSampleStorage() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: samples.setStorage,
    onSuccess: (r) => {
      qc.setQueryData(sampleKeys.storage(), r);
      void qc.invalidateQueries({ queryKey: sampleKeys.all() });
    },
  });
}

function useNodeSamplesChanged(node: string) {
  const qc = useQueryClient();
  return () => void qc.invalidateQueries({ queryKey: sampleKeys.ofNode(node) });
}

export function useUploadSample(node: string) {
  const changed = useNodeSamplesChanged(node);
  return useMutation({
    mutationFn: ({ file, onProgress }: { file: File; onProgress: (fraction: number) => void }) =>
      samples.upload(node, file, onProgress),
    onSuccess: changed,
  });
}

export function usePullSample(node: string) {
  const changed = useNodeSamplesChanged(node);
  return useMutation({ mutationFn: (source: PullSource) => samples.pull(node, source), onSuccess: changed });
}

export function useDeleteSample(node: string) {
  const changed = useNodeSamplesChanged(node);
  return useMutation({ mutationFn: samples.remove, onSuccess: changed });
}
