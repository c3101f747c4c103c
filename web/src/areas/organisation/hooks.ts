// The organisation page's reads and changes as hooks.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { organisationKeys, organisationQueries, tlpWhite } from './api';

export function useTlpWhiteStatus() {
  return useQuery(organisationQueries.tlpWhite());
}

// One action of the feed at a time; each answers the line the panel shows.
export type FeedAction = { what: 'switch'; enabled: boolean } | { what: 'sync' } | { what: 'graph' };

function plural(n: number, one: string, many: string) {
  return `${n} ${n === 1 ? one : many}`;
}

async function perform(a: FeedAction): Promise<string> {
  if (a.what === 'switch') {
    const r = await tlpWhite.setFeed(a.enabled);
    return r.feed_enabled ? 'The feed is on.' : 'The feed is off.';
  }
  if (a.what === 'sync') {
    const r = await tlpWhite.sync();
    return `${plural(r.ingested, 'new indicator', 'new indicators')}; the feed is read up to transaction ${r.last_tx_id}.`;
  }
  const r = await tlpWhite.graphSync();
  return `${plural(r.synced, 'node', 'nodes')} copied, ${r.skipped} skipped, of ${plural(r.total, 'platform node', 'platform nodes')}.`;
}

// The status is read again whatever the action's outcome, and the action ends
// only then: its line and the switch shown beside it never disagree.
export function useFeedAction() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: perform,
    onSettled: () => qc.invalidateQueries({ queryKey: organisationKeys.tlpWhite() }),
  });
}
