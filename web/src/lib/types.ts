// Shapes of the server's answers that the pages read.

export type Caps = Record<string, boolean | string>;

export interface User {
  id: string;
  email: string;
  username?: string;
  first_name?: string;
  last_name?: string;
  tlp?: string;
  role_type?: string;
  org_role?: string;
  totp_enabled?: boolean;
}

export interface SignedIn extends User {
  sessionid: string;
  caps: Caps;
}

export interface MfaChallenge {
  mfa_required: true;
  mfa_token: string;
  mfa_methods: string[];
}

export interface Provenance {
  kind: string;
  label?: string;
  user_id?: string;
  tenant_id?: string;
  consortium_id?: string;
}

export interface GraphNode {
  id: string;
  created_at: string;
  updated_at: string;
  tlp?: string;
  status?: string;
  archived?: boolean;
  note?: string;
  type_name?: string;
  properties?: Record<string, unknown>;
  first_observed?: string;
  last_observed?: string;
  labels?: Record<string, string>;
  semantic_label?: string;
  verdict?: string;
  source_system?: string;
  schema_compatible?: boolean;
  active_schema_version?: string | null;
  provenance?: Provenance;
  edges?: Record<string, unknown>;
}

export interface GraphEdge {
  id: string;
  type_name: string;
  tlp?: string;
  confidence?: string;
  properties?: Record<string, unknown>;
  from_node_id?: string;
  to_node_id?: string;
  edges?: { from_node?: GraphNode; to_node?: GraphNode };
}

export interface NeighborView {
  edge: GraphEdge;
  node?: GraphNode;
  provenance?: Provenance;
}

export interface Neighbors {
  outbound: NeighborView[];
  inbound: NeighborView[];
  node_degrees: Record<string, { out: number; in: number }>;
}

export interface TenantRef {
  id: string;
  name?: string;
}

export interface UserRef {
  id: string;
  email?: string;
  username?: string;
}

// A membership row: active when joined_at is set and revoked_at is the zero
// time; the lists of the consortium routes hold active rows only.
export interface ConsortiumMembership {
  id: string;
  created_at: string;
  joined_at: string;
  revoked_at: string;
  role: string;
  edges?: { tenant?: TenantRef };
}

export type Visibility = 'private' | 'public' | 'public_auto_join';

export interface Consortium {
  id: string;
  created_at: string;
  updated_at: string;
  name: string;
  slug?: string;
  description?: string;
  visibility: Visibility;
  edges?: { memberships?: ConsortiumMembership[] };
}

// One row of the discovery list: a public consortium of this installation
// ("local") or of another one, from the broker's directory ("federated").
export interface DiscoverRow {
  id: string;
  name: string;
  slug: string;
  description: string;
  visibility: Visibility;
  owner_tenant: string;
  active_members: number;
  created_at: string;
  origin: 'local' | 'federated';
  origin_public_url?: string;
}

// One entry of a consortium's activity feed, newest first.
export interface ActivityEntry {
  type: string;
  at: string;
  actor?: string;
  details?: Record<string, unknown>;
}

// An invitation as the pending list answers it: accepted by a tenant, waiting
// for the owner's approval (the list carries no hashes).
export interface ConsortiumInvite {
  id: string;
  created_at: string;
  expires_at: string;
  accepted_at?: string;
  pending: boolean;
  approved: boolean;
  edges?: { invitee_tenant?: TenantRef; invited_by?: UserRef };
}

// The answer to creating an invitation: the only time the token is given out.
export interface InviteCreated {
  invite_id: string;
  token: string;
  invite_url: string;
  share_url: string;
  passphrase_set: boolean;
  expires_at: string;
  broker_registration_status?: 'ok' | 'error' | 'timeout';
  broker_registration_error?: string;
}

export interface InviteAccepted {
  status: 'pending';
  invite_id: string;
  message: string;
}

// A version of the organisation's graph schema (its label and state).
export interface SchemaVersion {
  id: string;
  version: string;
  schema_status: string;
  published_at?: string;
}

// One publication of a graph schema into a consortium.
export interface ConsortiumSchema {
  id: string;
  published_at: string;
  origin: 'local' | 'federated';
  origin_tenant_name?: string;
  schema_name?: string;
  edges?: { org?: { name?: string }; schema_version?: { version?: string } };
}
