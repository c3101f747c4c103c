// The watch-list matches of the organisation's nodes in the inbox: the 50
// oldest undismissed, each with its list and node, dismissed one by one or
// all at once.
import { Anchor, Button, Code, Group, Paper, Stack, Table, Text, Title } from '@mantine/core';
import Link from 'next/link';
import { useState } from 'react';
import { Confirm } from '@/components/Confirm';
import { ErrorNote } from '@/components/ErrorNote';
import { RecordTable } from '@/components/RecordTable';
import { lastError } from '@/lib/mutations';
import { MATCH_LIMIT } from '../api';
import { useDismissAllMatches, useDismissMatch, useWatchMatches } from '../hooks';
import { when } from '@/lib/format';

export function MatchNotices() {
  const matches = useWatchMatches(true);
  const dismiss = useDismissMatch();
  const dismissAll = useDismissAllMatches();
  const [confirmAll, setConfirmAll] = useState(false);
  const rows = matches.data;
  return (
    <Paper withBorder p="md" component="section" aria-labelledby="watch-matches">
      <Stack>
        <Group justify="space-between">
          <Title order={2} size="h4" id="watch-matches">
            Watch-list matches
          </Title>
          <Button size="xs" variant="default" disabled={!rows?.length} onClick={() => setConfirmAll(true)}>
            Dismiss all matches
          </Button>
        </Group>
        {(rows?.length ?? 0) >= MATCH_LIMIT && (
          <Text size="sm" c="dimmed">
            The {MATCH_LIMIT} oldest undismissed matches are shown; dismissing them brings up the newer ones.
          </Text>
        )}
        <RecordTable
          rows={rows}
          error={matches.error}
          empty="No node of your organisation has matched a consortium's watch list."
          testid="watch-matches"
          head={['When', 'Watch list', 'Node', '']}
          keyOf={(m) => m.id}
          cells={(m) => (
            <>
              <Table.Td>{when(m.matched_at)}</Table.Td>
              <Table.Td>
                {m.edges.bolo ? (
                  <Anchor component={Link} href={`/consortium/${encodeURIComponent(m.edges.bolo.consortium_id)}/`}>
                    {m.edges.bolo.title}
                  </Anchor>
                ) : (
                  m.bolo_id
                )}{' '}
                {m.edges.bolo && <Code>{m.edges.bolo.query}</Code>}
              </Table.Td>
              <Table.Td>
                <Anchor component={Link} href={`/graph/nodes/${encodeURIComponent(m.matched_node_id)}/`}>
                  {m.matched_node_id}
                </Anchor>
              </Table.Td>
              <Table.Td>
                <Button
                  size="xs"
                  variant="default"
                  loading={dismiss.isPending && dismiss.variables === m.id}
                  onClick={() => dismiss.mutate(m.id)}
                  aria-label={`Dismiss the match of ${m.edges.bolo?.title ?? m.bolo_id}`}
                >
                  Dismiss
                </Button>
              </Table.Td>
            </>
          )}
        />
        <ErrorNote error={lastError(dismiss, dismissAll)} />
      </Stack>
      <Confirm
        open={confirmAll}
        title="Dismiss every watch-list match?"
        action="Yes, dismiss all"
        busy={dismissAll.isPending}
        onClose={() => setConfirmAll(false)}
        onConfirm={() => dismissAll.mutate(undefined, { onSuccess: () => setConfirmAll(false) })}
      >
        <Text size="sm">Dismissed matches leave the inbox for good.</Text>
      </Confirm>
    </Paper>
  );
}
