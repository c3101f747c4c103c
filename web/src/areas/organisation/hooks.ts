// The organisation page's reads and changes as hooks.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { organisation, organisationKeys, organisationQueries, tlpWhite, type LogFilter } from './api';

export function useTlpWhiteStatus() {
  return useQuery(organisationQueries.tlpWhite());
}

// One action of the feed at a time; each answers the line the panel shows.
export type FeedAction = { what: 'switch'; enabled: boolean } | { what: 'sync' } | { what: 'graph' };

function plural(n: number, one: string, many: string) {
  return `${n} ${n === 1 ? one : many}`;
}

async function perform(a: FeedAction): Promise<string> {
  if (a.what === 'switch') {
    const r = await tlpWhite.setFeed(a.enabled);
    return r.feed_enabled ? 'The feed is on.' : 'The feed is off.';
  }
  if (a.what === 'sync') {
    const r = await tlpWhite.sync();
    return `${plural(r.ingested, 'new indicator', 'new indicators')}; the feed is read up to transaction ${r.last_tx_id}.`;
  }
  const r = await tlpWhite.graphSync();
  return `${plural(r.synced, 'node', 'nodes')} copied, ${r.skipped} skipped, of ${plural(r.total, 'platform node', 'platform nodes')}.`;
}

// The status is read again whatever the action's outcome, and the action ends
// only then: its line and the switch shown beside it never disagree.
export function useFeedAction() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: perform,
    onSettled: () => qc.invalidateQueries({ queryKey: organisationKeys.tlpWhite() }),
  });
}

export function useMembers() {
  return useQuery(organisationQueries.members());
}

export function useInvitations() {
  return useQuery(organisationQueries.invitations());
}

export function useGroups() {
  return useQuery(organisationQueries.groups());
}

export function useMemberPage(page: number) {
  return useQuery(organisationQueries.memberPage(page));
}

export function useGroupPage(page: number) {
  return useQuery(organisationQueries.groupPage(page));
}

export function usePublishing() {
  return useQuery(organisationQueries.publishing());
}

export function useClusterSettings() {
  return useQuery(organisationQueries.cluster());
}

export function useSecurityLog(f: LogFilter) {
  return useQuery(organisationQueries.log(f));
}

// A change whose answer makes the given list fetch again.
function useChange<A, R>(fn: (a: A) => Promise<R>, key: readonly unknown[]) {
  const qc = useQueryClient();
  return useMutation({ mutationFn: fn, onSuccess: () => qc.invalidateQueries({ queryKey: key }) });
}

export const useInvite = () =>
  useChange((a: { email: string; role: string }) => organisation.invite(a.email, a.role), organisationKeys.invitations());
export const useRevokeInvitation = () => useChange(organisation.revokeInvitation, organisationKeys.invitations());
export const useRemoveMember = () => useChange(organisation.remove, organisationKeys.members());
export const useSetRole = () =>
  useChange((a: { id: string; role_type: string; org_role: string }) => organisation.setRole(a.id, a.role_type, a.org_role), organisationKeys.members());
export const useSetTlp = () => useChange((a: { id: string; tlp: string }) => organisation.setTlp(a.id, a.tlp), organisationKeys.members());
export const useSetScopeRole = () =>
  useChange((a: { id: string; scope: string; grant: boolean }) => organisation.setScopeRole(a.id, a.scope, a.grant), organisationKeys.members());
export const useResetPassword = () => useMutation({ mutationFn: (a: { id: string; password: string }) => organisation.resetPassword(a.id, a.password) });
export const useCreateGroup = () => useChange((a: { name: string; description: string }) => organisation.createGroup(a.name, a.description), organisationKeys.groups());
export const useDeleteGroup = () => useChange(organisation.deleteGroup, organisationKeys.groups());
export const useAddToGroup = () => useChange((a: { id: string; user: string }) => organisation.addToGroup(a.id, a.user), organisationKeys.groups());
export const useUploadLogo = () => useChange(organisation.uploadLogo, organisationKeys.publishing());
export const useSetPublishing = () => useChange(organisation.setPublishing, organisationKeys.publishing());
export const useSetClusterMode = () => useChange(organisation.setClusterMode, organisationKeys.cluster());
