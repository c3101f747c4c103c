// Live updates: one stream of the tenant's events per signed-in tab (held by
// a worker, stream.worker.ts). Each
// event makes the pages it concerns read their data again; the stream drops
// events a slow tab cannot take, so no page counts on every one. A stream
// that ends (the server restarted, the session needed a refresh) is opened
// again, and what may have been missed meanwhile is read again as well.
import { useQueryClient, type QueryClient } from '@tanstack/react-query';
import { useEffect } from 'react';
import { consortiumKeys } from '@/areas/consortium/api';
import { graphKeys } from '@/areas/graph/api';
import { api } from '@/lib/api';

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

type Message = { state?: 'open' | 'lost' | 'closed'; type?: string };

export function useLiveUpdates(signedIn: boolean) {
  const qc = useQueryClient();
  useEffect(() => {
    if (!signedIn || typeof Worker === 'undefined') return;
    let worker: Worker | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let delay = 1000;
    let dropped = false;
    let over = false;
    const stop = () => {
      clearTimeout(timer);
      worker?.terminate();
      worker = null;
    };
    const open = () => {
      worker = new Worker(new URL('./stream.worker.ts', import.meta.url));
      worker.onmessage = ({ data }: MessageEvent<Message>) => {
        if (data.type) return refetch(qc, data.type);
        if (data.state === 'open') {
          delay = 1000;
          if (dropped) for (const type of Object.keys(CONCERNS)) refetch(qc, type);
          dropped = false;
          return;
        }
        dropped = true;
        // The browser retries a lost connection by itself; an answer that
        // was no stream (a 401 once the session's token expired, a 502
        // during a restart) ends it for good, so it is opened again here.
        if (data.state !== 'closed' || over) return;
        stop();
        timer = setTimeout(async () => {
          // A request of the API client renews an expired session first.
          await api.get('/profile/').catch(() => undefined);
          if (!over && !worker) open();
        }, delay);
        delay = Math.min(delay * 2, 30_000);
      };
    };
    // A page put away in the browser's back-forward cache lets go of its
    // stream (the browser keeps only a few connections per server), and opens
    // it again, with a fresh read, when it is shown again.
    const show = (e: PageTransitionEvent) => {
      if (!e.persisted || over || worker) return;
      dropped = true;
      open();
    };
    window.addEventListener('pagehide', stop);
    window.addEventListener('pageshow', show);
    open();
    return () => {
      over = true;
      window.removeEventListener('pagehide', stop);
      window.removeEventListener('pageshow', show);
      stop();
    };
  }, [signedIn, qc]);
}
