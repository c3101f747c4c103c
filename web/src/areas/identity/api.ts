// The installation's federation identity routes, typed: its registration with
// the broker, its public keys and their history, rotation, the sealed backup
// and emergency revocation requests; with the keys and query options of what
// the cache holds.
import { queryOptions } from '@tanstack/react-query';
import { api } from '@/lib/api';

export interface BrokerStatus {
  broker_url: string;
  configured: boolean;
  registered: boolean;
  last_register_attempt?: string;
  last_register_error?: string;
  tenant_id?: string;
}

export interface PublicIdentity {
  encryption_public_key: string;
  has_encryption_key: boolean;
  has_signing_key: boolean;
  signing_public_key: string;
  tenant_id: string;
}

export interface HistoryEntry {
  key_type: string;
  public_key: string;
  active_from: string;
  revoked_at?: string;
  superseded_by?: string;
}

export interface Rotated {
  key_type: string;
  new_public_key: string;
  issued_at: string;
  archived_old_key: string;
}

export type KeyType = 'signing' | 'encryption';

export interface RevocationRequest {
  id: string;
  key_type: string;
  public_key: string;
  reason: string;
  requested_by: string;
  request_status: string;
  created_at: string;
  processed_at?: string;
  processed_by?: string;
}

export interface RevocationInput {
  key_type: string;
  public_key: string;
  reason: string;
}

export const identity = {
  brokerStatus: () => api.get<BrokerStatus>('/identity/broker-status/'),
  reregister: () => api.post<BrokerStatus>('/identity/broker-bootstrap/'),
  keys: () => api.get<PublicIdentity>('/identity/'),
  history: () => api.get<{ keys: HistoryEntry[] }>('/identity/history/'),
  rotate: (type: KeyType) => api.post<Rotated>(`/identity/rotate/${type}/`),
  // The sealed backup of both private key files under the passphrase given.
  backup: (passphrase: string) => api.post<unknown>('/identity/backup/', { passphrase }),
  revocations: () => api.get<{ requests: RevocationRequest[] }>('/identity/emergency-revoke-requests/'),
  fileRevocation: (input: RevocationInput) => api.post<unknown>('/identity/emergency-revoke-request/', input),
};

export const identityKeys = {
  brokerStatus: () => ['broker-status'] as const,
  keys: () => ['identity'] as const,
  history: () => ['identity-history'] as const,
  revocations: () => ['revocation-requests'] as const,
};

export const identityQueries = {
  brokerStatus: () => queryOptions({ queryKey: identityKeys.brokerStatus(), queryFn: identity.brokerStatus }),
  keys: () => queryOptions({ queryKey: identityKeys.keys(), queryFn: identity.keys }),
  history: () => queryOptions({ queryKey: identityKeys.history(), queryFn: identity.history }),
  revocations: () => queryOptions({ queryKey: identityKeys.revocations(), queryFn: identity.revocations }),
};
