// The consortium watch lists' routes, typed: a consortium's lists (post,
// read, close) and the matches recorded for the organisation's nodes (the
// 50 oldest undismissed, dismissing one or all); with the keys of what the
// cache holds.
import { queryOptions } from '@tanstack/react-query';
import { api } from '@/lib/api';

export interface WatchList {
  id: string;
  created_at: string;
  updated_at: string;
  title: string;
  query: string;
  tlp: string;
  status: 'active' | 'closed';
  closed_at: string;
  consortium_id: string;
  creator_tenant_id: string;
}

export interface WatchMatch {
  id: string;
  matched_at: string;
  bolo_id: string;
  matched_node_id: string;
  matched_by_tenant_id: string;
  edges: { bolo?: WatchList };
}

// The notices listed at once: the oldest undismissed first.
export const MATCH_LIMIT = 50;

const seg = encodeURIComponent;
const lists = (consortium: string) => `/consortium/${seg(consortium)}/bolo/`;

export const watchLists = {
  list: (consortium: string) => api.get<WatchList[]>(lists(consortium)),
  create: (consortium: string, body: { title: string; query: string; tlp: string }) =>
    api.post<WatchList>(lists(consortium), body),
  close: (consortium: string, id: string) => api.del<WatchList>(`${lists(consortium)}${seg(id)}/`),
  matches: () => api.get<WatchMatch[]>('/notifications/'),
  dismiss: (id: string) => api.post<void>(`/notifications/${seg(id)}/dismiss/`),
  dismissAll: () => api.post<void>('/notifications/mark-all-read/'),
};

export const watchListKeys = {
  lists: (consortium: string) => ['watch-lists', consortium] as const,
  matches: () => ['watch-matches'] as const,
};

export const watchListQueries = {
  lists: (consortium: string) =>
    queryOptions({ queryKey: watchListKeys.lists(consortium), queryFn: () => watchLists.list(consortium) }),
  // Read with the bell: every 30 seconds and when the tab comes back.
  matches: () =>
    queryOptions({ queryKey: watchListKeys.matches(), queryFn: watchLists.matches, refetchInterval: 30_000, refetchOnWindowFocus: true }),
};

// Where a refusal of an expression points: the position its text names, in
// characters of the expression for the lexer's refusals (the parser's count
// tokens, which have no place in the text to mark).
export function markedPosition(message: string): number | undefined {
  const m = /^invalid query expression: (?:unterminated (?:string|regex) literal|unexpected character .*) at position (\d+)$/.exec(message);
  return m ? Number(m[1]) : undefined;
}
