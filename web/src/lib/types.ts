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
