// The organisation's TAXII 2.1 server: its collections and the statuses of
// the objects that clients added lately.
import { queryOptions } from '@tanstack/react-query';
import { api } from '@/lib/api';

export interface TaxiiCollection {
  id: string;
  title: string;
  description?: string;
  can_read: boolean;
  can_write: boolean;
  media_types: string[];
}

export interface TaxiiStatus {
  id: string;
  status: string;
  api_key_id?: string;
  request_timestamp: string;
  total_count: number;
  success_count: number;
  failure_count: number;
  pending_count: number;
  failures?: { id: string; message: string }[];
}

export const STATUS_PAGE = 20;

export const taxii = {
  collections: () => api.get<{ collections: TaxiiCollection[] }>('/taxii2/nq/collections/').then((r) => r.collections),
  statuses: (limit: number) => api.get<{ statuses: TaxiiStatus[] }>('/taxii/statuses/', { limit }).then((r) => r.statuses),
};

export const taxiiQueries = {
  collections: () => queryOptions({ queryKey: ['taxii', 'collections'] as const, queryFn: taxii.collections }),
  statuses: (limit: number) => queryOptions({ queryKey: ['taxii', 'statuses', limit] as const, queryFn: () => taxii.statuses(limit) }),
};

// The discovery address clients are given: this site's /api/v1/taxii2/.
export function discoveryAddress(origin: string = window.location.origin): string {
  return `${origin}/api/v1/taxii2/`;
}
