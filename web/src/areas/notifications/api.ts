// The bell's routes, typed: the unread inbox (the server's newest 50), marking
// one or all read, and the clusters the user follows; with the keys of what
// the cache holds.
import { queryOptions } from '@tanstack/react-query';
import { api } from '@/lib/api';

export interface Notification {
  id: string;
  created_at: string;
  category?: string;
  kind?: string;
  subject_ref?: string;
  cluster_ref?: string;
  message?: string;
  read_at?: string;
}

export interface Follow {
  cluster_ref: string;
  level: string;
  cluster_name: string;
}

export interface FollowStatus {
  following: boolean;
  level: string;
}

export const FOLLOW_LEVELS = [
  { value: 'insights', label: 'Insights' },
  { value: 'detections', label: 'Insights and detections' },
  { value: 'nodes', label: 'Everything, new nodes included' },
];

// The inbox holds at most this many unread notifications at a time.
export const INBOX_LIMIT = 50;

const seg = encodeURIComponent;

export const notifications = {
  inbox: async () => (await api.get<{ notifications: Notification[]; count: number }>('/notifications/inbox/')),
  markAllRead: () => api.post<void>('/notifications/inbox/mark-all-read/'),
  markRead: (id: string) => api.del<void>(`/notifications/inbox/${seg(id)}/`),
  follows: async () => (await api.get<{ follows: Follow[]; count: number }>('/follows/')).follows,
  followStatus: (cluster: string) => api.get<FollowStatus>(`/cluster/${seg(cluster)}/follow/`),
  follow: (cluster: string, level: string) => api.post<FollowStatus>(`/cluster/${seg(cluster)}/follow/`, { level }),
  unfollow: (cluster: string) => api.del<void>(`/cluster/${seg(cluster)}/follow/`),
};

export const notificationKeys = {
  inbox: () => ['notifications-inbox'] as const,
  follows: () => ['follows'] as const,
  followStatus: (cluster: string) => ['follows', cluster] as const,
};

export const notificationQueries = {
  // The bell asks every 30 seconds and when the tab comes back into focus.
  inbox: () =>
    queryOptions({ queryKey: notificationKeys.inbox(), queryFn: notifications.inbox, refetchInterval: 30_000, refetchOnWindowFocus: true }),
  follows: () => queryOptions({ queryKey: notificationKeys.follows(), queryFn: notifications.follows }),
  followStatus: (cluster: string) =>
    queryOptions({ queryKey: notificationKeys.followStatus(cluster), queryFn: () => notifications.followStatus(cluster) }),
};
