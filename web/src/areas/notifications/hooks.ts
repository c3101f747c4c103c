// The bell's reads and changes as hooks. Marking read reads the inbox again;
// following or unfollowing reads the follows again.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { notificationKeys, notificationQueries, notifications } from './api';

export function useInbox(enabled: boolean) {
  return useQuery({ ...notificationQueries.inbox(), enabled });
}

export function useFollows() {
  return useQuery(notificationQueries.follows());
}

export function useFollowStatus(cluster: string) {
  return useQuery(notificationQueries.followStatus(cluster));
}

function useChange<T, V>(mutationFn: (v: V) => Promise<T>, key: readonly string[]) {
  const qc = useQueryClient();
  return useMutation({ mutationFn, onSuccess: () => qc.invalidateQueries({ queryKey: key }) });
}

export const useMarkRead = () => useChange((id: string) => notifications.markRead(id), notificationKeys.inbox());
export const useMarkAllRead = () => useChange(() => notifications.markAllRead(), notificationKeys.inbox());
export const useFollow = () =>
  useChange(({ cluster, level }: { cluster: string; level: string }) => notifications.follow(cluster, level), notificationKeys.follows());
export const useUnfollow = () => useChange((cluster: string) => notifications.unfollow(cluster), notificationKeys.follows());
