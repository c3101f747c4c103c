// The administration pages' reads and changes as hooks. A change of a user
// reads the user list again, the publishing switch the organisations.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { admin, adminKeys, adminQueries, type NewUser, type PlatformConfig, type UserChange } from './api';

export const useAdminOverview = (enabled: boolean) => useQuery({ ...adminQueries.overview(), enabled });
export const useVersion = (enabled: boolean) => useQuery({ ...adminQueries.version(), enabled });
export const useAdminUsers = (page: number, pageSize: number, enabled: boolean) =>
  useQuery({ ...adminQueries.users(page, pageSize), enabled });
export const useOrganisations = (enabled: boolean) => useQuery({ ...adminQueries.organisations(), enabled });
export const usePlatformConfig = (enabled: boolean) => useQuery({ ...adminQueries.config(), enabled });
export const useSecurityEvents = (page: number, eventType: string, enabled: boolean) =>
  useQuery({ ...adminQueries.events(page, eventType), enabled });
export const useLogLevel = (enabled: boolean) => useQuery({ ...adminQueries.logLevel(), enabled });

function useUserChange<T, V>(mutationFn: (v: V) => Promise<T>) {
  const qc = useQueryClient();
  return useMutation({ mutationFn, onSettled: () => void qc.invalidateQueries({ queryKey: adminKeys.users() }) });
}

export const useCreateUser = () => useUserChange((u: NewUser) => admin.createUser(u));
export const useUpdateUser = () => useUserChange(({ id, change }: { id: string; change: UserChange }) => admin.updateUser(id, change));
export const useSetEnabled = () => useUserChange(({ id, on }: { id: string; on: boolean }) => admin.setEnabled(id, on));
export const useVerifyUser = () => useUserChange(({ id, notes }: { id: string; notes: string }) => admin.verify(id, notes));
export const useResetPassword = () => useUserChange((id: string) => admin.resetPassword(id));
export const useResetMFA = () => useUserChange((id: string) => admin.resetMFA(id));
export const useDeleteUser = () => useUserChange((id: string) => admin.deleteUser(id));

export function useSetPublishing() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ id, enabled }: { id: string; enabled: boolean }) => admin.setPublishing(id, enabled),
    onSettled: () => void qc.invalidateQueries({ queryKey: adminKeys.organisations() }),
  });
}

export function useSaveConfig() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (change: PlatformConfig) => admin.saveConfig(change),
    onSuccess: (saved) => qc.setQueryData(adminKeys.config(), saved),
  });
}

export function useSetLogLevel() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (level: string) => admin.setLogLevel(level),
    onSuccess: (saved) => qc.setQueryData(adminKeys.logLevel(), saved),
  });
}
