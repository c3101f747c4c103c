// The organisation's NQX account, typed: balance, the credit packages on sale,
// opening a checkout, the transaction history; the payout of a bounty; and the
// platform administrator's payout reconciliation. With the keys of what the
// cache holds.
import { api } from '@/lib/api';

export interface Balance {
  balance_cents: number;
  balance_nqx: string;
  stripe_ready: boolean;
  publishable_key: string;
}

export interface CreditPackage {
  id: string;
  nqx_amount: number;
  usd_cents: number;
  label: string;
}

export interface Checkout {
  session_id: string;
  checkout_url: string;
  stripe_ready: boolean;
}

export interface TransactionBounty {
  id: string;
  title: string;
  status: string;
  commission_nqx_cents?: number;
  payout_nqx_cents?: number;
  winner_email?: string;
}

export interface Transaction {
  id: string;
  created_at: string;
  amount: number;
  direction: 'credit' | 'debit';
  reason: string;
  ref_id: string;
  bounty?: TransactionBounty;
}

export interface History {
  rows: Transaction[];
  total: number;
  limit: number;
  offset: number;
}

export interface Payout {
  submission_id: string;
  bounty_id: string;
  payout_reference: string;
  analyst_nqx_cents: number;
  analyst_usd_cents: number;
  platform_fee_cents: number;
}

export interface DriftRow {
  id: string;
  stripe_transfer_id: string;
  bounty_id: string;
  tenant_id?: string;
  expected_debit: number;
  observed_state: string;
  error_detail?: string;
  retry_count: number;
  last_retry_at?: string;
  last_retry_error?: string;
  created_at: string;
  resolved_at?: string;
  resolved_by?: string;
}

// The reasons a ledger row can carry, in the order the filter offers them.
export const REASONS = ['purchase', 'bounty_escrow', 'escrow_return', 'bounty_payout', 'bounty_commission', 'stripe_payout'];
export const HISTORY_PAGE = 25;

export const billingKeys = {
  all: ['billing'] as const,
  balance: ['billing', 'balance'] as const,
  packages: ['billing', 'packages'] as const,
  history: (offset: number, reasons: string[]) => ['billing', 'history', offset, reasons.join(',')] as const,
  drift: ['reconciliation'] as const,
  openCount: ['reconciliation', 'open'] as const,
  driftList: (status: string) => ['reconciliation', 'list', status] as const,
};

export const billing = {
  balance: () => api.get<Balance>('/billing/balance/'),
  packages: () => api.get<CreditPackage[]>('/billing/packages/'),
  checkout: (package_id: string, success_url: string, cancel_url: string) =>
    api.post<Checkout>('/billing/checkout/', { package_id, success_url, cancel_url }),
  // `reason` may repeat, so the query is written here rather than as a map.
  history: (offset: number, reasons: string[]) => {
    const q = new URLSearchParams({ limit: String(HISTORY_PAGE), offset: String(offset) });
    for (const r of reasons) q.append('reason', r);
    return api.get<History>(`/billing/transactions/?${q.toString()}`);
  },
  payout: (bounty: string) => api.post<Payout>(`/bounty/${encodeURIComponent(bounty)}/payout/`),
  openCount: () => api.get<{ open: number }>('/admin/billing/reconciliation/'),
  driftList: (status: string) => api.get<{ items: DriftRow[]; total: number }>('/admin/billing/reconciliation/list/', { status }),
  resolve: (id: string, note: string) =>
    api.post<DriftRow>(`/admin/billing/reconciliation/${encodeURIComponent(id)}/resolve/`, note ? { note } : undefined),
};

// Integer cents as "12.34 NQX", without going through a fraction.
export function cents(n: number): string {
  const sign = n < 0 ? '-' : '';
  const a = Math.abs(Math.trunc(n));
  return `${sign}${Math.floor(a / 100)}.${String(a % 100).padStart(2, '0')}`;
}

export function usd(n: number): string {
  return `$${cents(n)}`;
}
