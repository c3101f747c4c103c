// Sharing nodes into a consortium through the API: the share (staged for an
// undo window, or waiting for a cluster owner's approval), its undo, the
// share requests a cluster owner decides, and the summary of shares missed
// while this installation was away.
import { api } from './api';

const seg = encodeURIComponent;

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

export const sharing = {
  share: (consortium: string, node: string) =>
    api.post<ShareResult>(`/consortium/${seg(consortium)}/share/node/${seg(node)}/`),
  undo: (pending: string) => api.post<void>(`/consortium/share/${seg(pending)}/undo/`),
  approvals: () => api.get<{ requests: ShareRequest[]; count: number }>('/approvals/'),
  approve: (id: string) => api.post<Approved>(`/approvals/${seg(id)}/approve/`),
  reject: (id: string, reason: string) => api.post<{ status: string }>(`/approvals/${seg(id)}/reject/`, reason ? { reason } : undefined),
  missed: () => api.get<Record<string, MissedSummary>>('/missed-data/'),
  dismissMissed: (consortium: string) => api.del<void>(`/missed-data/${seg(consortium)}/`),
};
