// The organisation's routes, typed: its members and their roles, invitations,
// user groups, logo, cluster and publishing settings, the tenant's security
// log, and its TLP:WHITE feed (status, the switch, a pass of the broker's
// indicator feed and a copy of the platform graph's TLP:WHITE nodes); with the
// keys and query options of what the cache holds.
import { keepPreviousData, queryOptions } from '@tanstack/react-query';
import { api, request } from '@/lib/api';

export interface Member {
  id: string;
  email: string;
  username: string;
  first_name: string;
  last_name: string;
  role_type: string;
  org_role: string;
  tlp: string;
  enabled: boolean;
  verified: boolean;
  created_at: string;
  is_graph_admin: boolean;
  is_consortium_admin: boolean;
  is_api_admin: boolean;
  is_cluster_admin: boolean;
}

export interface Invitation {
  invitation_id: string;
  invitee_email: string;
  invite_token: string;
  invite_link: string;
  note: string;
}

export interface Group {
  id: string;
  name: string;
  description: string;
  member_count: number;
  admin_id?: string;
}

export interface PublishingConfig {
  ferv_publishing_enabled: boolean;
  publishing_policy: string;
  slug: string;
  logo_url: string;
  bio: string;
  website: string;
  ingest_auto_approve: boolean;
  attribution_policy: string;
}

export interface SecurityEvent {
  id: string;
  event_type: string;
  severity: string;
  outcome: string;
  actor_email?: string;
  actor_ip: string;
  request_path: string;
  request_method: string;
  details?: string;
  created_at: string;
}

// An invitation not yet accepted nor expired, as administrators see it.
export interface PendingInvitation {
  id: string;
  invitee_email: string;
  role_template: string;
  invited_by: string;
  created_at: string;
  expires_at: string;
}

export interface LogFilter {
  severity: string;
  event_type: string;
  page: number;
}

export const LOG_PAGE = 25;
// Rows of one page of the member and group tables.
export const LIST_PAGE = 50;
const windowOf = (page: number) => ({ limit: LIST_PAGE, offset: (page - 1) * LIST_PAGE });

// The delegated roles a tenant administrator grants a member, with the flag of
// the member's record that says it holds one.
export const SCOPE_ROLES = [
  ['graph', 'Graph', 'is_graph_admin'],
  ['consortium', 'Consortium', 'is_consortium_admin'],
  ['api_admin', 'API keys', 'is_api_admin'],
  ['cluster_admin', 'Clusters', 'is_cluster_admin'],
] as const;

const seg = encodeURIComponent;

export const organisation = {
  members: () => api.get<Member[]>('/org/members/'),
  memberPage: (page: number) => api.page<Member>('/org/members/', windowOf(page)),
  invite: (email: string, role_type: string) =>
    api.post<Invitation>('/org/members/invite/', { email, role_type, sub_roles: [] }),
  invitations: () => api.get<PendingInvitation[]>('/org/invitations/'),
  revokeInvitation: (id: string) => api.del<void>(`/org/invitations/${seg(id)}/`),
  remove: (id: string) => api.del<void>(`/org/members/${seg(id)}/`),
  setRole: (id: string, role_type: string, org_role: string) =>
    api.put<unknown>(`/org/members/${seg(id)}/role/`, { role_type, org_role }),
  setTlp: (id: string, tlp: string) => api.put<unknown>(`/org/members/${seg(id)}/tlp/`, { tlp }),
  setScopeRole: (id: string, scope: string, grant: boolean) =>
    api.put<unknown>(`/org/members/${seg(id)}/scope-role/`, { scope, grant }),
  resetPassword: (id: string, password: string) =>
    api.post<{ message: string }>(`/org/members/${seg(id)}/reset-password/`, { password }),

  groups: () => api.get<Group[]>('/org/cluster-admin/'),
  groupPage: (page: number) => api.page<Group>('/org/cluster-admin/', windowOf(page)),
  createGroup: (name: string, description: string) => api.post<unknown>('/org/cluster-admin/', { name, description }),
  deleteGroup: (id: string) => api.del<void>(`/org/cluster-admin/${seg(id)}/`),
  addToGroup: (id: string, user_id: string) => api.post<unknown>(`/org/cluster-admin/${seg(id)}/members/`, { user_id }),

  uploadLogo: (file: File) => {
    const form = new FormData();
    form.append('file', file);
    return api.post<{ logo_url: string; content_type: string; size_bytes: number }>('/org/logo/', form);
  },
  publishing: () => api.get<PublishingConfig>('/org/publishing-config/'),
  setPublishing: (p: Partial<PublishingConfig>) => api.put<PublishingConfig>('/org/publishing-config/', p),
  clusterSettings: () => api.get<{ default_cluster_mode: string }>('/org/cluster-settings/'),
  setClusterMode: (mode: string) =>
    api.put<{ default_cluster_mode: string }>('/org/cluster-settings/', { default_cluster_mode: mode }),

  securityLog: (f: LogFilter) =>
    api.get<{ events: SecurityEvent[]; total: number }>('/security-events/', {
      severity: f.severity,
      event_type: f.event_type,
      limit: LOG_PAGE,
      page: f.page,
    }),
};

export interface TlpWhiteStatus {
  last_sync_at: string | null;
  graph_last_sync_at: string | null;
  last_sync_tx: number;
  sync_count: number;
  balance_nqx: string;
  feed_enabled: boolean;
  graph_sync_count: number;
}

export interface SyncResult {
  ingested: number;
  last_tx_id: number;
}

export interface GraphSyncResult {
  synced: number;
  skipped: number;
  total: number;
}

export const tlpWhite = {
  status: () => api.get<TlpWhiteStatus>('/tlp-white/status/'),
  setFeed: (enabled: boolean) => request<{ feed_enabled: boolean }>('/tlp-white/feed/', { method: 'PATCH', body: { enabled } }),
  sync: () => api.post<SyncResult>('/tlp-white/sync/'),
  graphSync: () => api.post<GraphSyncResult>('/tlp-white/graph-sync/'),
};

export const organisationKeys = {
  tlpWhite: () => ['tlp-white-status'] as const,
  members: () => ['org', 'members'] as const,
  memberPage: (page: number) => ['org', 'members', 'page', page] as const,
  invitations: () => ['org', 'invitations'] as const,
  groups: () => ['org', 'groups'] as const,
  groupPage: (page: number) => ['org', 'groups', 'page', page] as const,
  publishing: () => ['org', 'publishing'] as const,
  cluster: () => ['org', 'cluster-settings'] as const,
  log: (f: LogFilter) => ['org', 'security-log', f] as const,
};

export const organisationQueries = {
  tlpWhite: () => queryOptions({ queryKey: organisationKeys.tlpWhite(), queryFn: tlpWhite.status }),
  members: () => queryOptions({ queryKey: organisationKeys.members(), queryFn: organisation.members }),
  invitations: () => queryOptions({ queryKey: organisationKeys.invitations(), queryFn: organisation.invitations }),
  groups: () => queryOptions({ queryKey: organisationKeys.groups(), queryFn: organisation.groups }),
  memberPage: (page: number) =>
    queryOptions({ queryKey: organisationKeys.memberPage(page), queryFn: () => organisation.memberPage(page), placeholderData: keepPreviousData }),
  groupPage: (page: number) =>
    queryOptions({ queryKey: organisationKeys.groupPage(page), queryFn: () => organisation.groupPage(page), placeholderData: keepPreviousData }),
  publishing: () => queryOptions({ queryKey: organisationKeys.publishing(), queryFn: organisation.publishing }),
  cluster: () => queryOptions({ queryKey: organisationKeys.cluster(), queryFn: organisation.clusterSettings }),
  log: (f: LogFilter) =>
    queryOptions({ queryKey: organisationKeys.log(f), queryFn: () => organisation.securityLog(f), placeholderData: keepPreviousData }),
};
