// The TAXII panel's reads as hooks.
import { useQuery } from '@tanstack/react-query';
import { taxiiQueries } from './api';

export function useTaxiiCollections() {
  return useQuery(taxiiQueries.collections());
}

export function useTaxiiStatuses(limit: number) {
  return useQuery(taxiiQueries.statuses(limit));
}
