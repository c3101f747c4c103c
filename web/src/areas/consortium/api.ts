// The consortium routes of the API, typed: consortia, members, invitations,
// joining, schemas and activity, and sharing nodes into a consortium (the
// share staged for an undo window or waiting for a cluster owner's approval,
// its undo, what the organisation's shares have become at each member, the
// share requests a cluster owner decides, and the summary of shares missed
// while this installation was away); with the keys and query
// options of what the cache holds. Path segments from the page (ids, tokens)
// are encoded here.
import { queryOptions } from '@tanstack/react-query';
import { api } from '@/lib/api';
import type {
  ActivityEntry, Consortium, ConsortiumInvite, ConsortiumSchema, SchemaVersion, ConsortiumMembership, DiscoverRow, InviteAccepted, InviteCreated, Visibility,
} from '@/lib/types';

const seg = encodeURIComponent;
const one = (id: string) => `/consortium/${seg(id)}/`;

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

export interface StagedShare {
  pending_id: string;
  undo_until: string;
  node_id: string;
  consortium_id: string;
}

export interface AwaitingApproval {
  status: 'awaiting_approval';
  approval_id: string;
  cluster_id: string;
  cluster_owner: string;
  expires_at: string;
  node_id: string;
  consortium_id: string;
}

export type ShareResult = StagedShare | AwaitingApproval;

export const isStaged = (r: ShareResult): r is StagedShare => 'pending_id' in r;

export interface ShareRequest {
  id: string;
  created_at: string;
  requester_tenant_id: string;
  node_id: string;
  cluster_id: string;
  consortium_id: string;
  request_status: string;
  expires_at: string;
}

export interface Approved {
  status: 'approved';
  approval_id: string;
  approved_by: string;
  pending_id?: string;
  undo_until?: string;
  note?: string;
}

export interface MissedSummary {
  count: number;
  senders: string[];
  since_seq: number;
}

// One delivery of the organisation to a consortium: a share still in its
// undo window ("staged", no recipient yet), its envelope to one member, its
// record in the consortium's ledger, the notice of an approved invitation to
// the invitee, or a retraction, key rotation or schema publication to one
// member, or to the broker an invitation's registration or the consortium's
// directory row (`node_id` is what it is about: the node, the published
// schema version, the invitation or the consortium).
export interface Delivery {
  id: string;
  kind:
    | 'share'
    | 'ledger'
    | 'member_approved'
    | 'retraction'
    | 'key_rotation'
    | 'schema_published'
    | 'invite_registration'
    | 'directory_publish'
    | 'directory_unpublish';
  recipient_tenant_id: string;
  node_id: string;
  state: 'staged' | 'waiting' | 'delivered' | 'failed';
  attempts: number;
  last_error: string;
  due_at: string;
  delivered_at: string;
  created_at: string;
}

export interface DeliveryList {
  counts: { waiting: number; delivered: number; failed: number };
  deliveries: Delivery[];
}

export const sharing = {
  share: (consortium: string, node: string) =>
    api.post<ShareResult>(`/consortium/${seg(consortium)}/share/node/${seg(node)}/`),
  undo: (pending: string) => api.post<void>(`/consortium/share/${seg(pending)}/undo/`),
  approvals: () => api.get<{ requests: ShareRequest[]; count: number }>('/approvals/'),
  approve: (id: string) => api.post<Approved>(`/approvals/${seg(id)}/approve/`),
  reject: (id: string, reason: string) => api.post<{ status: string }>(`/approvals/${seg(id)}/reject/`, reason ? { reason } : undefined),
  missed: () => api.get<Record<string, MissedSummary>>('/missed-data/'),
  dismissMissed: (consortium: string) => api.del<void>(`/missed-data/${seg(consortium)}/`),
  deliveries: (consortium: string) => api.get<DeliveryList>(`/consortium/${seg(consortium)}/deliveries/`),
};

export const consortiumKeys = {
  list: () => ['consortia'] as const,
  detail: (id: string) => ['consortium', id] as const,
  invites: (id: string) => ['consortium-invites', id] as const,
  joinRequests: (id: string) => ['consortium-join-requests', id] as const,
  activity: (id: string) => ['consortium-activity', id] as const,
  schemas: (id: string) => ['consortium-schemas', id] as const,
  discover: () => ['consortium-discover'] as const,
  approvals: () => ['share-approvals'] as const,
  missed: () => ['missed-data'] as const,
  deliveries: (id: string) => ['consortium-deliveries', id] as const,
};

export const consortiumQueries = {
  list: () => queryOptions({ queryKey: consortiumKeys.list(), queryFn: consortia.list }),
  detail: (id: string) => queryOptions({ queryKey: consortiumKeys.detail(id), queryFn: () => consortia.get(id), retry: false }),
  invites: (id: string) => queryOptions({ queryKey: consortiumKeys.invites(id), queryFn: () => consortia.pendingInvites(id) }),
  joinRequests: (id: string) => queryOptions({ queryKey: consortiumKeys.joinRequests(id), queryFn: () => consortia.joinRequests(id) }),
  activity: (id: string) => queryOptions({ queryKey: consortiumKeys.activity(id), queryFn: () => consortia.activity(id) }),
  schemas: (id: string) => queryOptions({ queryKey: consortiumKeys.schemas(id), queryFn: () => consortia.schemas(id) }),
  discover: () => queryOptions({ queryKey: consortiumKeys.discover(), queryFn: consortia.discover }),
  approvals: () => queryOptions({ queryKey: consortiumKeys.approvals(), queryFn: sharing.approvals }),
  missed: () => queryOptions({ queryKey: consortiumKeys.missed(), queryFn: sharing.missed }),
  // Read again every few seconds while something waits.
  deliveries: (id: string) =>
    queryOptions({
      queryKey: consortiumKeys.deliveries(id),
      queryFn: () => sharing.deliveries(id),
      refetchInterval: (q) => (q.state.data?.counts.waiting ? 2000 : false),
    }),
};
