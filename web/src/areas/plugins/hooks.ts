// The plug-in page's reads and changes as hooks; every change reads the list again.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { plugins, pluginKeys, pluginQueries, type CreateInput, type UpdateInput } from './api';

export function usePlugins(enabled: boolean) {
  return useQuery({ ...pluginQueries.list(), enabled });
}

export function useBundledPlugins(enabled: boolean) {
  return useQuery({ ...pluginQueries.bundled(), enabled });
}

function useListChange<A, R>(fn: (a: A) => Promise<R>) {
  const qc = useQueryClient();
  return useMutation({ mutationFn: fn, onSettled: () => qc.invalidateQueries({ queryKey: pluginKeys.list() }) });
}

export function useCreatePlugin() {
  return useListChange((b: CreateInput) => plugins.create(b));
}

export function useUpdatePlugin() {
  return useListChange(({ id, body }: { id: string; body: UpdateInput }) => plugins.update(id, body));
}

export function useDeletePlugin() {
  return useListChange((id: string) => plugins.remove(id));
}

export function useTestPlugin() {
  return useMutation({ mutationFn: plugins.test });
}
