// The ledger routes of the API, typed: the review list of the tenant's
// tamper-evident records, one proof check, and the download of a consortium's
// ledger export; with the keys and query options of what the cache holds.
import { queryOptions } from '@tanstack/react-query';
import { errorOf, request, api } from '@/lib/api';

export type LedgerSource = 'audit' | 'insight' | 'consortium';

export const SOURCES: { value: LedgerSource; label: string }[] = [
  { value: 'audit', label: 'Audit log' },
  { value: 'insight', label: 'Insight publications' },
  { value: 'consortium', label: 'Consortium events' },
];

export interface LedgerRecord {
  source: LedgerSource;
  id: string;
  action: string;
  resource_type: string;
  resource_id: string;
  actor: string;
  tlp?: string;
  tx_id: number;
  consortium_id?: string;
  proof_available: boolean;
  timestamp: string;
  detail?: string;
}

export interface LedgerList {
  records: LedgerRecord[];
  truncated?: LedgerSource[];
}

export interface VerifyResult {
  verified: boolean;
  available: boolean;
  reason?: string;
  tx_id: number;
}

// The three shapes of a proof check.
export type ProofShape = 'verified' | 'failed' | 'unavailable';
export function shapeOf(r: VerifyResult): ProofShape {
  if (r.verified) return 'verified';
  return r.available ? 'failed' : 'unavailable';
}

export const ledger = {
  // `limit` 0 lists every record gathered.
  list: (source: LedgerSource | '', limit: number) => api.get<LedgerList>('/ledger/', { source, limit: limit || undefined }),
  verify: (r: LedgerRecord) =>
    api.post<VerifyResult>('/ledger/verify/', {
      source: r.source,
      id: r.id,
      ...(r.consortium_id ? { consortium_id: r.consortium_id } : {}),
      ...(r.tx_id ? { tx_id: r.tx_id } : {}),
    }),
  // The export document as the server wrote it (its bytes are what the
  // signature covers), with the file name the server gives it.
  exportFile: async (consortium: string): Promise<{ name: string; blob: Blob }> => {
    const r = await request<Response>('/ledger/export/', { query: { consortium }, raw: true });
    if (!r.ok) throw await errorOf(r);
    const named = /filename="([^"]+)"/.exec(r.headers.get('Content-Disposition') ?? '');
    return { name: named?.[1] ?? `consortium-${consortium}-ledger-export.json`, blob: await r.blob() };
  },
};

export const ledgerKeys = {
  list: (source: LedgerSource | '', limit: number) => ['ledger', source, limit] as const,
};

export const ledgerQueries = {
  list: (source: LedgerSource | '', limit: number) =>
    queryOptions({ queryKey: ledgerKeys.list(source, limit), queryFn: () => ledger.list(source, limit) }),
};
