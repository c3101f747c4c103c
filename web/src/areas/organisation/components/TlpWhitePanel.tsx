// The organisation's TLP:WHITE feed: what it received so far, the switch that
// turns it on or off (organisation administrators; the server refuses
// everyone else), a pass of the broker's indicator feed at once, and a copy
// of the platform graph's TLP:WHITE nodes.
import { Button, Group, Paper, Stack, Switch, Table, Text, Title } from '@mantine/core';
import { ErrorNote } from '@/components/ErrorNote';
import { useFeedAction, useTlpWhiteStatus } from '../hooks';

export function TlpWhitePanel({ canSwitch }: { canSwitch: boolean }) {
  const status = useTlpWhiteStatus();
  const action = useFeedAction();
  const error = action.error;
  const note = action.data ?? '';
  const busy = action.isPending ? action.variables.what : '';

  const toggle = (enabled: boolean) => action.mutate({ what: 'switch', enabled });
  const sync = () => action.mutate({ what: 'sync' });
  const graphSync = () => action.mutate({ what: 'graph' });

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
