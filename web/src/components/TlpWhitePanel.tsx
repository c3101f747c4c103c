// The organisation's TLP:WHITE feed: what it received so far, the switch that
// turns it on or off (organisation administrators; the server refuses
// everyone else), a pass of the broker's indicator feed at once, and a copy
// of the platform graph's TLP:WHITE nodes.
import { Button, Group, Paper, Stack, Switch, Table, Text, Title } from '@mantine/core';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { api, request } from '@/lib/api';

export interface TlpWhiteStatus {
  last_sync_at: string | null;
  graph_last_sync_at: string | null;
  last_sync_tx: number;
  sync_count: number;
  balance_nqx: string;
  feed_enabled: boolean;
  graph_sync_count: number;
}

interface SyncResult {
  ingested: number;
  last_tx_id: number;
}

interface GraphSyncResult {
  synced: number;
  skipped: number;
  total: number;
}

const KEY = ['tlp-white-status'];

function plural(n: number, one: string, many: string) {
  return `${n} ${n === 1 ? one : many}`;
}

export function TlpWhitePanel({ canSwitch }: { canSwitch: boolean }) {
  const qc = useQueryClient();
  const status = useQuery({ queryKey: KEY, queryFn: () => api.get<TlpWhiteStatus>('/tlp-white/status/') });
  const [error, setError] = useState<unknown>(null);
  const [note, setNote] = useState('');
  const [busy, setBusy] = useState<'' | 'switch' | 'sync' | 'graph'>('');

  async function run(what: 'switch' | 'sync' | 'graph', call: () => Promise<string>) {
    setError(null);
    setNote('');
    setBusy(what);
    try {
      setNote(await call());
    } catch (e) {
      setError(e);
    } finally {
      setBusy('');
      void qc.invalidateQueries({ queryKey: KEY });
    }
  }

  const toggle = (enabled: boolean) =>
    run('switch', async () => {
      const r = await request<{ feed_enabled: boolean }>('/tlp-white/feed/', { method: 'PATCH', body: { enabled } });
      return r.feed_enabled ? 'The feed is on.' : 'The feed is off.';
    });
  const sync = () =>
    run('sync', async () => {
      const r = await api.post<SyncResult>('/tlp-white/sync/');
      return `${plural(r.ingested, 'new indicator', 'new indicators')}; the feed is read up to transaction ${r.last_tx_id}.`;
    });
  const graphSync = () =>
    run('graph', async () => {
      const r = await api.post<GraphSyncResult>('/tlp-white/graph-sync/');
      return `${plural(r.synced, 'node', 'nodes')} copied, ${r.skipped} skipped, of ${plural(r.total, 'platform node', 'platform nodes')}.`;
    });

  const s = status.data;
  return (
    <Paper withBorder p="md">
      <Stack>
        <Title order={2} size="h4">
          TLP:WHITE feed
        </Title>
        {s && (
          <>
            <Switch
              label="Receive the TLP:WHITE feed"
              checked={s.feed_enabled}
              disabled={!canSwitch || busy !== ''}
              onChange={(e) => void toggle(e.currentTarget.checked)}
            />
            {!canSwitch && (
              <Text size="sm" c="gray.7">
                Only organisation administrators switch the feed.
              </Text>
            )}
            <Table data-testid="tlp-white-status" withRowBorders={false}>
              <Table.Tbody>
                <Table.Tr>
                  <Table.Th scope="row">Last feed sync</Table.Th>
                  <Table.Td>{s.last_sync_at ?? 'never'}</Table.Td>
                </Table.Tr>
                <Table.Tr>
                  <Table.Th scope="row">Read up to transaction</Table.Th>
                  <Table.Td>{s.last_sync_tx}</Table.Td>
                </Table.Tr>
                <Table.Tr>
                  <Table.Th scope="row">Indicators received</Table.Th>
                  <Table.Td>{s.sync_count}</Table.Td>
                </Table.Tr>
                <Table.Tr>
                  <Table.Th scope="row">Last platform graph sync</Table.Th>
                  <Table.Td>{s.graph_last_sync_at ?? 'never'}</Table.Td>
                </Table.Tr>
                <Table.Tr>
                  <Table.Th scope="row">Nodes copied from the platform graph</Table.Th>
                  <Table.Td>{s.graph_sync_count}</Table.Td>
                </Table.Tr>
                <Table.Tr>
                  <Table.Th scope="row">Balance</Table.Th>
                  <Table.Td>{s.balance_nqx} NQX</Table.Td>
                </Table.Tr>
              </Table.Tbody>
            </Table>
            <Group>
              <Button onClick={() => void sync()} loading={busy === 'sync'} disabled={busy !== '' && busy !== 'sync'}>
                Sync the feed now
              </Button>
              <Button
                variant="default"
                onClick={() => void graphSync()}
                loading={busy === 'graph'}
                disabled={busy !== '' && busy !== 'graph'}
              >
                Copy from the platform graph
              </Button>
            </Group>
          </>
        )}
        {note && (
          <Text role="status" data-testid="tlp-white-note">
            {note}
          </Text>
        )}
        <ErrorNote error={error ?? status.error} />
      </Stack>
    </Paper>
  );
}
