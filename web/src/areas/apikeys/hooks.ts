// The organisation's API keys as hooks; each change reads the list again.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { apiKeyKeys, apiKeyQueries, apiKeys, type KeyRequest } from './api';

export function useApiKeys(enabled: boolean) {
  return useQuery({ ...apiKeyQueries.list(), enabled });
}

function useKeyChange<T, V>(mutationFn: (v: V) => Promise<T>) {
  const qc = useQueryClient();
  return useMutation({ mutationFn, onSuccess: () => qc.invalidateQueries({ queryKey: apiKeyKeys.list() }) });
}

export const useCreateApiKey = () => useKeyChange((k: KeyRequest) => apiKeys.create(k));
export const useRevokeApiKey = () => useKeyChange((id: string) => apiKeys.revoke(id));
