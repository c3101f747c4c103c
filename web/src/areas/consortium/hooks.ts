// The consortium's reads and changes as hooks. After a change the consortium
// and the lists it touches are read again; once a change ends the
// organisation's part in a consortium (leaving, dissolving), the page goes to
// the list of consortia.
import { useMutation, useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query';
import { useRouter } from 'next/router';
import { graphKeys } from '@/areas/graph/api';
import type { Visibility } from '@/lib/types';
import { consortia, consortiumKeys, consortiumQueries, sharing } from './api';

export function useConsortia(enabled = true) {
  return useQuery({ ...consortiumQueries.list(), enabled });
}

export function useConsortium(id: string, enabled: boolean) {
  return useQuery({ ...consortiumQueries.detail(id), enabled });
}

export function usePendingInvites(id: string) {
  return useQuery(consortiumQueries.invites(id));
}

export function useJoinRequests(id: string) {
  return useQuery(consortiumQueries.joinRequests(id));
}

export function useActivity(id: string) {
  return useQuery(consortiumQueries.activity(id));
}

export function useConsortiumSchemas(id: string) {
  return useQuery(consortiumQueries.schemas(id));
}

export function useDiscover() {
  return useQuery(consortiumQueries.discover());
}

export function useShareApprovals() {
  return useQuery(consortiumQueries.approvals());
}

export function useMissed() {
  return useQuery(consortiumQueries.missed());
}

// The consortium and its invitations, read again after a change of either.
async function refresh(qc: QueryClient, id: string) {
  await qc.invalidateQueries({ queryKey: consortiumKeys.detail(id) });
  await qc.invalidateQueries({ queryKey: consortiumKeys.invites(id) });
}

// A change of the consortium's members or invitations; the consortium and its
// invitations are read again whatever its outcome.
function useMembershipChange<T, V>(id: string, mutationFn: (v: V) => Promise<T>) {
  const qc = useQueryClient();
  return useMutation({ mutationFn, onSettled: () => void refresh(qc, id) });
}

export const useRemoveMember = (id: string) =>
  useMembershipChange(id, (membershipId: string) => consortia.removeMember(id, membershipId));
export const useCreateInvite = (id: string) =>
  useMembershipChange(id, (passphrase: string) => consortia.createInvite(id, passphrase));
export const useApproveInvite = (id: string) =>
  useMembershipChange(id, (inviteId: string) => consortia.approveInvite(id, inviteId));
export const useRevokeInvite = (id: string) =>
  useMembershipChange(id, (inviteId: string) => consortia.revokeInvite(id, inviteId));

// Leaving or dissolving: done, the page goes to the list, the consortium
// leaves the cache and the list is read again.
function useEnding<V>(id: string, mutationFn: (v: V) => Promise<void>) {
  const qc = useQueryClient();
  const router = useRouter();
  return useMutation({
    mutationFn,
    onSettled: (_data, error) =>
      void (async () => {
        if (error) return refresh(qc, id);
        await router.push('/consortium/');
        qc.removeQueries({ queryKey: consortiumKeys.detail(id) });
        await qc.invalidateQueries({ queryKey: consortiumKeys.list() });
      })(),
  });
}

export const useLeave = (id: string) => useEnding(id, (reason: string) => consortia.leave(id, reason));
export const useDissolve = (id: string) => useEnding(id, () => consortia.dissolve(id));

export function useCreateConsortium() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: consortia.create,
    onSuccess: () => qc.invalidateQueries({ queryKey: consortiumKeys.list() }),
  });
}

export function useUpdateConsortium(id: string) {
  const qc = useQueryClient();
  return useMutation({
    // The server keeps a field that is sent empty.
    mutationFn: (body: { name: string; description: string }) => consortia.update(id, body),
    onSuccess: async () => {
      await qc.invalidateQueries({ queryKey: consortiumKeys.detail(id) });
      await qc.invalidateQueries({ queryKey: consortiumKeys.list() });
    },
  });
}

export function useSetVisibility(id: string) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (v: Visibility) => consortia.setVisibility(id, v),
    onSuccess: () => qc.invalidateQueries({ queryKey: consortiumKeys.detail(id) }),
  });
}

export function useApproveJoin(id: string) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (membershipId: string) => consortia.approveJoin(id, membershipId),
    onSettled: () =>
      void (async () => {
        await qc.invalidateQueries({ queryKey: consortiumKeys.joinRequests(id) });
        await qc.invalidateQueries({ queryKey: consortiumKeys.detail(id) });
      })(),
  });
}

export function useAcceptInvite() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ token, passphrase }: { token: string; passphrase: string }) => consortia.acceptInvite(token, passphrase),
    onSuccess: () => qc.invalidateQueries({ queryKey: consortiumKeys.list() }),
  });
}

// Joining a public consortium: an open one admits at once, a public one
// records a request.
export function useJoin() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: consortia.join,
    onSuccess: () => qc.invalidateQueries({ queryKey: consortiumKeys.list() }),
  });
}

export function usePublishSchema(id: string) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (versionId: string) => consortia.publishSchema(id, versionId),
    onSettled: () => void qc.invalidateQueries({ queryKey: consortiumKeys.schemas(id) }),
  });
}

// A published schema imported as a new version of the organisation's own.
export function useImportSchema(id: string) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (schemaId: string) => consortia.importSchema(id, schemaId),
    onSuccess: () => qc.invalidateQueries({ queryKey: graphKeys.schemaVersions() }),
  });
}

export function useDeliveries(id: string) {
  return useQuery(consortiumQueries.deliveries(id));
}

// A share or an undo changes what waits: the deliveries are read again.
export function useShareNode() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ consortium, node }: { consortium: string; node: string }) => sharing.share(consortium, node),
    onSettled: (_d, _e, { consortium }) => void qc.invalidateQueries({ queryKey: consortiumKeys.deliveries(consortium) }),
  });
}

export function useUndoShare() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: sharing.undo,
    onSettled: () => void qc.invalidateQueries({ queryKey: ['consortium-deliveries'] }),
  });
}

// A cluster owner's decision on a share request; the requests (and the
// deliveries, as an approval stages the share) are read again whatever its
// outcome.
export function useDecideShare() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ id, approve }: { id: string; approve: boolean }) =>
      approve ? sharing.approve(id) : sharing.reject(id, '').then(() => undefined),
    onSettled: () => {
      void qc.invalidateQueries({ queryKey: consortiumKeys.approvals() });
      void qc.invalidateQueries({ queryKey: ['consortium-deliveries'] });
    },
  });
}

export function useDismissMissed() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: sharing.dismissMissed,
    onSettled: () => void qc.invalidateQueries({ queryKey: consortiumKeys.missed() }),
  });
}
