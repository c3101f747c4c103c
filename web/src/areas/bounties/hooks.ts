// The marketplace pages' reads and changes. A change reads what it touched again.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { bounties, bountyKeys } from './api';

export function useBounties(offset: number) {
  return useQuery({ queryKey: bountyKeys.list(offset), queryFn: () => bounties.list(offset) });
}
export function useBounty(id: string) {
  return useQuery({ queryKey: bountyKeys.one(id), queryFn: () => bounties.one(id), enabled: !!id });
}
export function usePricing() {
  return useQuery({ queryKey: bountyKeys.pricing, queryFn: bounties.pricing });
}
// Read again every two seconds while a rule's CI run is under way.
export function useSubmissions(id: string) {
  return useQuery({
    queryKey: bountyKeys.submissions(id),
    queryFn: () => bounties.submissions(id),
    enabled: !!id,
    refetchInterval: (q) => ((q.state.data ?? []).some((s) => s.ci_status === 'queued' || s.ci_status === 'running') ? 2000 : false),
  });
}
export function useArtifact(id: string) {
  return useQuery({ queryKey: bountyKeys.artifact(id), queryFn: () => bounties.artifact(id), enabled: !!id, retry: false });
}
export function useMySubmissions(offset: number) {
  return useQuery({ queryKey: bountyKeys.mine(offset), queryFn: () => bounties.mine(offset) });
}

function useChange<A, R>(fn: (a: A) => Promise<R>) {
  const qc = useQueryClient();
  return useMutation({ mutationFn: fn, onSettled: () => qc.invalidateQueries({ queryKey: bountyKeys.all }) });
}
export const useCreateBounty = () => useChange(bounties.create);
export const useCancelBounty = () => useChange(bounties.cancel);
export const useUploadArtifact = () => useChange(({ id, file }: { id: string; file: File }) => bounties.upload(id, file));
export const useSubmit = () =>
  useChange(({ id, text, engine }: { id: string; text: string; engine: string }) => bounties.submit(id, text, engine));
export const useAccept = () => useChange(bounties.accept);
