// The identity page's reads and changes as hooks.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { identity, identityKeys, identityQueries } from './api';

export function useBrokerStatus(enabled: boolean) {
  return useQuery({ ...identityQueries.brokerStatus(), enabled });
}

export function usePublicKeys() {
  return useQuery(identityQueries.keys());
}

export function useKeyHistory() {
  return useQuery(identityQueries.history());
}

export function useRevocationRequests() {
  return useQuery(identityQueries.revocations());
}

// Registering with the broker again answers the new status; a failed attempt
// is part of the status too.
export function useReregister() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: identity.reregister,
    onError: () => void qc.invalidateQueries({ queryKey: identityKeys.brokerStatus() }),
    onSuccess: (s) => qc.setQueryData(identityKeys.brokerStatus(), s),
  });
}

// A rotation of either key; the keys and their history are read again
// whatever its outcome.
export function useRotateKey() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: identity.rotate,
    onSettled: () => {
      void qc.invalidateQueries({ queryKey: identityKeys.keys() });
      void qc.invalidateQueries({ queryKey: identityKeys.history() });
    },
  });
}

export function useSealedBackup() {
  return useMutation({ mutationFn: identity.backup });
}

export function useFileRevocation() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: identity.fileRevocation,
    onSuccess: () => void qc.invalidateQueries({ queryKey: identityKeys.revocations() }),
  });
}
