// The organisation's API keys, typed: list, create (the answer holds the
// secret, shown this once) and revoke; with the keys of what the cache holds.
import { queryOptions } from '@tanstack/react-query';
import { api } from '@/lib/api';

export interface ApiKey {
  id: string;
  key_id: string;
  name: string;
  scopes: string[];
  created_at: string;
  last_used_at?: string;
  expires_at?: string | null;
}

export interface NewKey extends ApiKey {
  secret: string;
}

export interface KeyRequest {
  name: string;
  scopes: string[];
  expires_at?: string;
}

// The scopes offered when a key is made; the bounty scopes only where the
// caller may grant them, "admin" only to a platform administrator.
export const SCOPES = ['graph:read', 'graph:write', 'schema:read', 'schema:write'];
export const ADMIN_SCOPE = 'admin';
export const BOUNTY_SCOPES = ['bounty:read', 'bounty:write'];

const seg = encodeURIComponent;

export const apiKeys = {
  list: () => api.get<ApiKey[]>('/auth/api-keys/'),
  create: (k: KeyRequest) => api.post<NewKey>('/auth/api-keys/', k),
  revoke: (id: string) => api.del<void>(`/auth/api-keys/${seg(id)}/`),
};

export const apiKeyKeys = {
  list: () => ['api-keys'] as const,
};

export const apiKeyQueries = {
  list: () => queryOptions({ queryKey: apiKeyKeys.list(), queryFn: apiKeys.list }),
};
