// The ledger review's reads and actions as hooks.
import { useMutation, useQuery } from '@tanstack/react-query';
import { ledger, ledgerQueries, type LedgerSource } from './api';

export function useLedger(source: LedgerSource | '', limit: number, enabled: boolean) {
  return useQuery({ ...ledgerQueries.list(source, limit), enabled });
}

// One proof check; checks of several records may run at once.
export function useVerifyRecord() {
  return useMutation({ mutationFn: ledger.verify });
}

export function useLedgerExport() {
  return useMutation({ mutationFn: ledger.exportFile });
}
