// Live updates: one stream of the tenant's events per signed-in tab. Each
// event makes the pages it concerns read their data again; the stream drops
// events a slow tab cannot take, so no page counts on every one. A stream
// that ends (the server restarted, the session needed a refresh) is opened
// again, and what may have been missed meanwhile is read again as well.
import { useQueryClient, type QueryClient } from '@tanstack/react-query';
import { useEffect } from 'react';
import { consortiumKeys } from '@/areas/consortium/api';
import { graphKeys } from '@/areas/graph/api';
import { api } from '@/lib/api';

const STREAM = '/api/v1/events/';

// The query keys each event makes stale.
const CONCERNS: Record<string, readonly (readonly string[])[]> = {
  nodes_ingested: [graphKeys.nodes(), graphKeys.neighbors()],
  pending_change_queued: [graphKeys.pendingChanges()],
  consortium_invite_pending: [consortiumKeys.list(), ['consortium-invites'], ['consortium-join-requests']],
  consortium_updated: [consortiumKeys.list(), ['consortium'], consortiumKeys.discover()],
};

function refetch(qc: QueryClient, type: string) {
  for (const key of CONCERNS[type] ?? []) void qc.invalidateQueries({ queryKey: key });
}

export function useLiveUpdates(signedIn: boolean) {
  const qc = useQueryClient();
  useEffect(() => {
    if (!signedIn) return;
    let source: EventSource | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let delay = 1000;
    let dropped = false;
    let over = false;
    const open = () => {
      source = new EventSource(STREAM, { withCredentials: true });
      source.onopen = () => {
        delay = 1000;
        if (dropped) for (const type of Object.keys(CONCERNS)) refetch(qc, type);
        dropped = false;
      };
      for (const type of Object.keys(CONCERNS)) source.addEventListener(type, () => refetch(qc, type));
      source.onerror = () => {
        dropped = true;
        // The browser retries by itself after a lost connection; an answer
        // that was no stream (a 401 after the session's token expired, a 502
        // during a restart) ends it for good, so it is opened again here.
        if (source?.readyState !== EventSource.CLOSED || over) return;
        source = null;
        timer = setTimeout(async () => {
          // A request of the API client renews an expired session first.
          await api.get('/profile/').catch(() => undefined);
          if (!over) open();
        }, delay);
        delay = Math.min(delay * 2, 30_000);
      };
    };
    // A page put away in the browser's back-forward cache lets go of its
    // stream (the browser keeps only a few connections per server), and opens
    // it again, with a fresh read, when it is shown again.
    const hide = () => {
      clearTimeout(timer);
      source?.close();
      source = null;
    };
    const show = (e: PageTransitionEvent) => {
      if (!e.persisted || over || source) return;
      dropped = true;
      open();
    };
    window.addEventListener('pagehide', hide);
    window.addEventListener('pageshow', show);
    open();
    return () => {
      over = true;
      window.removeEventListener('pagehide', hide);
      window.removeEventListener('pageshow', show);
      hide();
    };
  }, [signedIn, qc]);
}
