// The signature panels' reads and changes as hooks. A change to a signature
// reads every signature list again.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { signatureKeys, signatureQueries, signatures, type ScoringPatch } from './api';

export function useClusterSignatures(cluster: string, enabled: boolean) {
  return useQuery({ ...signatureQueries.ofCluster(cluster), enabled });
}

export function useSignature(id: string, enabled: boolean) {
  return useQuery({ ...signatureQueries.one(id), enabled });
}

export function useDrift(cluster: string, enabled: boolean) {
  return useQuery({ ...signatureQueries.drift(cluster), enabled, retry: false });
}

export function useSignatureChange<R, A = void>(fn: (a: A) => Promise<R>) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: fn,
    onSettled: () => void qc.invalidateQueries({ queryKey: signatureKeys.all() }),
  });
}

export function useScoringConfig(enabled: boolean) {
  return useQuery({ ...signatureQueries.config(), enabled, retry: false });
}

export function useUpdateScoringConfig() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (p: ScoringPatch) => signatures.updateConfig(p),
    onSuccess: (c) => {
      qc.setQueryData(signatureKeys.config(), c);
      void qc.invalidateQueries({ queryKey: signatureKeys.status() });
    },
  });
}

export function useScoringStatus(enabled: boolean) {
  return useQuery({ ...signatureQueries.status(), enabled, retry: false });
}

export function useRunScoring() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: signatures.run,
    onSettled: () => {
      void qc.invalidateQueries({ queryKey: signatureKeys.status() });
      void qc.invalidateQueries({ queryKey: signatureKeys.config() });
    },
  });
}
