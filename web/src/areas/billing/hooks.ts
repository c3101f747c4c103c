// The billing pages' reads and changes. A change reads what it touched again.
import { keepPreviousData, useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { bountyKeys } from '@/areas/bounties/api';
import { billing, billingKeys } from './api';

export const useBalance = () => useQuery({ queryKey: billingKeys.balance, queryFn: billing.balance });
export const usePackages = () => useQuery({ queryKey: billingKeys.packages, queryFn: billing.packages });
export const useHistory = (offset: number, reasons: string[]) =>
  useQuery({ queryKey: billingKeys.history(offset, reasons), queryFn: () => billing.history(offset, reasons), placeholderData: keepPreviousData });

export function useCheckout() {
  return useMutation({
    mutationFn: ({ pkg, back }: { pkg: string; back: string }) => billing.checkout(pkg, `${back}?checkout=success`, `${back}?checkout=cancel`),
  });
}

export function usePayout() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: billing.payout,
    onSettled: () => {
      void qc.invalidateQueries({ queryKey: bountyKeys.all });
      void qc.invalidateQueries({ queryKey: billingKeys.all });
    },
  });
}

export const useOpenDrift = (enabled: boolean) => useQuery({ queryKey: billingKeys.openCount, queryFn: billing.openCount, enabled });
export const useDriftRows = (status: string, enabled: boolean) =>
  useQuery({ queryKey: billingKeys.driftList(status), queryFn: () => billing.driftList(status), enabled });

export function useResolve() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ id, note }: { id: string; note: string }) => billing.resolve(id, note),
    onSettled: () => void qc.invalidateQueries({ queryKey: billingKeys.drift }),
  });
}
