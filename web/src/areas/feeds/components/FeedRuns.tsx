// Polling now (all feeds or one), with the running poll shown while it lasts,
// and the run history from the ingest log, newest first.
import { Badge, Button, Group, Loader, Paper, Stack, Table, Text, Title } from '@mantine/core';
import { FEEDS, type FeedConfig, type FeedName, type FeedResult } from '@/areas/feeds/api';
import { useFeedLogs, usePollAll, usePollOne } from '@/areas/feeds/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { lastError } from '@/lib/mutations';
import { when } from '@/lib/format';

const STATUS_COLOR = { success: 'teal.9', partial: 'orange.9', error: 'red.9' } as const;

function ResultLine({ r }: { r: FeedResult }) {
  return (
    <Text size="sm">
      {r.feed}: {r.ingested} new, {r.skipped} held, {r.errors} failed ({r.duration})
      {r.error_message ? ` \u2014 ${r.error_message}` : ''}
    </Text>
  );
}

export function FeedRuns({ config }: { config: FeedConfig }) {
  const logs = useFeedLogs(true);
  const pollAll = usePollAll();
  const pollOne = usePollOne();
  const running = pollAll.isPending ? 'all feeds' : pollOne.isPending ? pollOne.variables : '';
  const results: FeedResult[] | null | undefined = pollOne.isSuccess && pollOne.submittedAt > pollAll.submittedAt
    ? [pollOne.data]
    : pollAll.data?.results;
  return (
    <Paper withBorder p="md">
      <Stack>
        <Title order={2} size="h4">
          Runs
        </Title>
        <Group>
          <Button onClick={() => pollAll.mutate()} disabled={!!running}>
            Poll all feeds now
          </Button>
          {FEEDS.map((f: FeedName) => (
            <Button key={f} variant="default" size="xs" onClick={() => pollOne.mutate(f)} disabled={!!running}>
              Poll {f}
            </Button>
          ))}
        </Group>
        {running && (
          <Group gap="xs" role="status" data-testid="feed-running">
            <Loader size="xs" />
            <Text size="sm">Polling {running}…</Text>
          </Group>
        )}
        {!running && pollAll.isSuccess && results === null && (
          <Text size="sm" role="status" data-testid="feed-results">
            Nothing was polled: scheduled polling is off or no feed is on.
          </Text>
        )}
        {!running && results && (
          <Stack gap={2} role="status" data-testid="feed-results">
            {results.map((r) => (
              <ResultLine key={r.feed} r={r} />
            ))}
          </Stack>
        )}
        <ErrorNote error={lastError(pollAll, pollOne)} />
        <Text size="sm" c="dark.6">
          Last polls:{' '}
          {config.feed_last_poll_at
            ? Object.entries(config.feed_last_poll_at).map(([f, t]) => `${f} ${t}`).join(', ')
            : 'never'}
        </Text>
        <Table data-testid="feed-logs" striped>
          <Table.Thead>
            <Table.Tr>
              <Table.Th>When</Table.Th>
              <Table.Th>Feed</Table.Th>
              <Table.Th>Status</Table.Th>
              <Table.Th>New</Table.Th>
              <Table.Th>Held</Table.Th>
              <Table.Th>Failed</Table.Th>
              <Table.Th>Took</Table.Th>
              <Table.Th>Started by</Table.Th>
              <Table.Th>Error</Table.Th>
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {(logs.data?.logs ?? []).map((l) => (
              <Table.Tr key={l.id}>
                <Table.Td>{when(l.created_at)}</Table.Td>
                <Table.Td>{l.feed}</Table.Td>
                <Table.Td>
                  <Badge color={STATUS_COLOR[l.status]}>{l.status}</Badge>
                </Table.Td>
                <Table.Td>{l.ingested}</Table.Td>
                <Table.Td>{l.skipped}</Table.Td>
                <Table.Td>{l.errors}</Table.Td>
                <Table.Td>{l.duration_ms} ms</Table.Td>
                <Table.Td>{l.trigger}</Table.Td>
                <Table.Td>{l.error_message ?? ''}</Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
        {logs.data && logs.data.logs.length === 0 && <Text size="sm">No runs yet.</Text>}
        <ErrorNote error={logs.error} />
      </Stack>
    </Paper>
  );
}
