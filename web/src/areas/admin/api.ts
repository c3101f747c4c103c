// The platform administrator's routes, typed: the installation's overview with
// its 90-day series, user accounts (create, edit, disable, enable, verify,
// password and second-factor reset, delete), organisations and their
// publishing switch, the platform configuration, the platform-wide security
// events and the log level; with the keys and query options of what the
// cache holds. Path segments from the page are encoded here.
import { keepPreviousData, queryOptions } from '@tanstack/react-query';
import { api } from '@/lib/api';

const seg = encodeURIComponent;

export interface CountPoint {
  date: string;
  count: number;
}

export interface AdminOverview {
  users: { total: number; enabled: number; admins: number; operators: number; researchers: number; verified: number; active_30d: number; new_this_month: number };
  bounties: { total: number; open: number; closed: number; draft: number; total_value_usd: number; avg_value_usd: number; high_priority: number };
  submissions: { total: number; approved: number; rejected: number; pending: number; approval_rate: number; avg_quality: number };
  revenue: { total_nqx_purchased: number; total_nqx_paid_out: number; platform_fee_pct: number; est_platform_revenue: number; transaction_count: number };
  graph: { tlp_white_nodes_total: number; tlp_white_nodes_24h: number; tlp_white_edges_total: number; tlp_white_edges_24h: number };
  orgs: { id: string; name: string; nqx_balance: number; user_count: number; bounty_count: number }[];
  recent_activity: { id: string; action: string; resource_type: string; actor_email?: string; created_at: string }[];
  time_series: { user_signups: CountPoint[]; bounties_created: CountPoint[]; submissions: CountPoint[]; revenue: { date: string; amount: number }[] };
}

export interface AdminUser {
  id: string;
  created_at: string;
  email: string;
  username: string;
  first_name?: string;
  last_name?: string;
  country_code?: string;
  role_type?: string;
  org_role?: string;
  enabled?: boolean;
  verified?: boolean;
  verification_notes?: string;
  last_login_at?: string;
  mfa_enabled: boolean;
  mfa_methods: string[];
  org_id?: string;
  org_name?: string;
}

export interface UserList {
  total: number;
  page: number;
  page_size: number;
  users: AdminUser[];
}

export interface NewUser {
  email: string;
  username: string;
  password: string;
  first_name: string;
  last_name: string;
  country_code: string;
  role_type: string;
}

export type UserChange = Partial<Omit<NewUser, 'password'>> & { enabled?: boolean };

export interface OrgStats {
  id: string;
  name: string;
  created_at: string;
  active_users: number;
  total_users: number;
  nqx_balance: number;
  consortiums_member_of: number;
  consortiums_created: number;
  avg_consortium_members: number;
  total_bounties: number;
  total_insights: number;
  graph_node_count: number;
  last_activity_at: string | null;
}

export interface SecurityEvent {
  id: string;
  created_at: string;
  event_type: string;
  severity?: string;
  outcome?: string;
  actor_email?: string;
  actor_ip?: string;
  request_path?: string;
}

export interface EventPage {
  total: number;
  page: number;
  page_size: number;
  items: SecurityEvent[];
}

export type PlatformConfig = Record<string, unknown>;

export const admin = {
  overview: () => api.get<AdminOverview>('/admin/dashboard/'),
  version: () => api.get<{ version: string }>('/version'),
  users: (page: number, pageSize: number) => api.get<UserList>('/admin/users/', { page, page_size: pageSize }),
  createUser: (u: NewUser) => api.post<AdminUser>('/admin/users/', u),
  updateUser: (id: string, change: UserChange) => api.put<AdminUser>(`/admin/users/${seg(id)}/`, change),
  setEnabled: (id: string, on: boolean) => api.patch<AdminUser>(`/admin/users/${seg(id)}/${on ? 'enable' : 'disable'}/`),
  verify: (id: string, notes: string) => api.patch<AdminUser>(`/admin/users/${seg(id)}/verify/`, notes ? { notes } : undefined),
  resetPassword: (id: string) => api.post<{ message: string }>(`/admin/users/${seg(id)}/password-reset/`),
  resetMFA: (id: string) => api.del<{ message: string }>(`/admin/users/${seg(id)}/mfa/`),
  deleteUser: (id: string) => api.del<void>(`/admin/users/${seg(id)}/`),
  organisations: () => api.get<{ organizations: OrgStats[] }>('/admin/organizations/'),
  setPublishing: (id: string, enabled: boolean) =>
    api.patch<{ tenant_id: string; ferv_publishing_enabled: boolean }>(`/admin/organizations/${seg(id)}/publishing/`, { enabled }),
  config: () => api.get<PlatformConfig>('/admin/config/'),
  saveConfig: (change: PlatformConfig) => api.put<PlatformConfig>('/admin/config/', change),
  events: (page: number, eventType: string) => api.get<EventPage>('/admin/security-events/', { page, page_size: 50, event_type: eventType }),
  logLevel: () => api.get<{ level: string }>('/admin/log-level/'),
  setLogLevel: (level: string) => api.put<{ level: string }>('/admin/log-level/', { level }),
};

export const adminKeys = {
  overview: () => ['admin', 'overview'] as const,
  version: () => ['admin', 'version'] as const,
  users: () => ['admin', 'users'] as const,
  userPage: (page: number, pageSize: number) => ['admin', 'users', page, pageSize] as const,
  organisations: () => ['admin', 'organisations'] as const,
  config: () => ['admin', 'config'] as const,
  events: (page: number, eventType: string) => ['admin', 'events', page, eventType] as const,
  logLevel: () => ['admin', 'log-level'] as const,
};

export const adminQueries = {
  overview: () => queryOptions({ queryKey: adminKeys.overview(), queryFn: admin.overview }),
  version: () => queryOptions({ queryKey: adminKeys.version(), queryFn: admin.version }),
  users: (page: number, pageSize: number) =>
    queryOptions({ queryKey: adminKeys.userPage(page, pageSize), queryFn: () => admin.users(page, pageSize), placeholderData: keepPreviousData }),
  organisations: () => queryOptions({ queryKey: adminKeys.organisations(), queryFn: admin.organisations }),
  config: () => queryOptions({ queryKey: adminKeys.config(), queryFn: admin.config }),
  events: (page: number, eventType: string) =>
    queryOptions({ queryKey: adminKeys.events(page, eventType), queryFn: () => admin.events(page, eventType), placeholderData: keepPreviousData }),
  logLevel: () => queryOptions({ queryKey: adminKeys.logLevel(), queryFn: admin.logLevel }),
};
