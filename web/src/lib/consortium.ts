// The consortium routes of the API, typed, and what the pages derive from
// their answers. Path segments from the page (ids, tokens) are encoded here.
import { api } from './api';
import type {
  ActivityEntry, Consortium, ConsortiumInvite, ConsortiumSchema, SchemaVersion, ConsortiumMembership, DiscoverRow, InviteAccepted, InviteCreated, Visibility,
} from './types';

const seg = encodeURIComponent;
const one = (id: string) => `/consortium/${seg(id)}/`;

export const VISIBILITIES: { value: Visibility; label: string; note: string }[] = [
  { value: 'private', label: 'Private', note: 'members join by invitation only' },
  { value: 'public', label: 'Public', note: 'listed; an owner approves each request to join' },
  { value: 'public_auto_join', label: 'Public, open', note: 'listed; anyone may join at once' },
];

export const consortia = {
  list: () => api.get<Consortium[]>('/consortium/'),
  get: (id: string) => api.get<Consortium>(one(id)),
  create: (body: { name: string; slug: string; description: string; visibility: Visibility }) =>
    api.post<Consortium>('/consortium/', body),
  update: (id: string, body: { name: string; description: string }) => api.put<Consortium>(one(id), body),
  dissolve: (id: string) => api.del<void>(one(id)),
  removeMember: (id: string, membershipId: string) => api.del<void>(`${one(id)}members/${seg(membershipId)}/`),
  // The body is optional; without a reason none is sent.
  leave: (id: string, reason: string) => api.post<void>(`${one(id)}leave/`, reason ? { reason } : undefined),

  // Creation needs a body; {} makes an invitation without passphrase.
  createInvite: (id: string, passphrase: string) =>
    api.post<InviteCreated>(`${one(id)}invites/`, passphrase ? { passphrase } : {}),
  pendingInvites: (id: string) => api.get<ConsortiumInvite[]>(`${one(id)}invites/pending/`),
  approveInvite: (id: string, inviteId: string) =>
    api.post<ConsortiumMembership>(`${one(id)}invites/${seg(inviteId)}/approve/`),
  revokeInvite: (id: string, inviteId: string) => api.del<void>(`${one(id)}invites/${seg(inviteId)}/`),
  acceptInvite: (token: string, passphrase: string) =>
    api.post<InviteAccepted>(`/consortium/invites/${seg(token)}/accept/`, passphrase ? { passphrase } : undefined),

  schemas: (id: string) => api.get<ConsortiumSchema[]>(`${one(id)}graph/schemas`),
  publishSchema: (id: string, versionId: string) =>
    api.post<ConsortiumSchema>(`${one(id)}graph/schema/publish`, { schema_version_id: versionId }),
  importSchema: (id: string, schemaId: string) =>
    api.post<SchemaVersion>(`${one(id)}graph/schema/import`, { consortium_graph_schema_id: schemaId }),

  discover: () => api.get<DiscoverRow[]>('/consortium/discover/'),
  // An open consortium admits at once; a public one records a request.
  join: (id: string) => api.post<ConsortiumMembership>(`${one(id)}join/`),
  joinRequests: (id: string) => api.get<ConsortiumMembership[]>(`${one(id)}join-requests/`),
  approveJoin: (id: string, membershipId: string) =>
    api.post<ConsortiumMembership>(`${one(id)}members/${seg(membershipId)}/approve/`),
  setVisibility: (id: string, visibility: Visibility) => api.put<Consortium>(`${one(id)}visibility/`, { visibility }),
  activity: (id: string, limit = 50) => api.get<ActivityEntry[]>(`${one(id)}activity/?limit=${limit}`),
};

// Whether a membership is still a request waiting for the owner.
export const pending = (m: ConsortiumMembership): boolean => !m.joined_at || m.joined_at.startsWith('0001-01-01');

export const members = (c: Consortium | undefined): ConsortiumMembership[] => c?.edges?.memberships ?? [];

// Whether the tenant holds the consortium's owner row.
export function ownedBy(c: Consortium | undefined, tenantId: string | undefined): boolean {
  return !!tenantId && members(c).some((m) => m.role === 'owner' && m.edges?.tenant?.id === tenantId);
}

export function tenantName(t: { id: string; name?: string } | undefined): string {
  return t?.name || (t ? t.id.slice(0, 8) : 'unknown organisation');
}

const ZERO = '0001-01-01T00:00:00Z';
export function when(t: string | undefined): string {
  return !t || t.startsWith('0001-01-01') || t === ZERO ? '—' : new Date(t).toLocaleString();
}

// A passphrase for an invitation, from the browser's random source: five
// groups of four characters without look-alikes (about 100 bits).
export function newPassphrase(): string {
  const alphabet = 'abcdefghjkmnpqrstuvwxyz23456789';
  const limit = 256 - (256 % alphabet.length); // bytes past it would favour the first letters
  const chars: string[] = [];
  while (chars.length < 20) {
    for (const b of crypto.getRandomValues(new Uint8Array(32))) {
      if (b < limit && chars.length < 20) chars.push(alphabet[b % alphabet.length]);
    }
  }
  return [0, 4, 8, 12, 16].map((i) => chars.slice(i, i + 4).join('')).join('-');
}
