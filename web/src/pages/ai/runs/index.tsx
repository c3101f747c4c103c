// The organisation's skill runs, newest first, a page at a time from the
// server, with the run and token counts of the last day, week and month and
// the week's providers above the list. Organisation administrators only (the
// server refuses everyone else).
import { Anchor, Badge, Button, Group, SimpleGrid, Stack, Table, Text, Title } from '@mantine/core';
import Link from 'next/link';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import type { StatsWindow } from '@/areas/ai/api';
import { useRunStats, useRuns } from '@/areas/ai/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { FigureCard } from '@/components/FigureCard';
import { RecordTable } from '@/components/RecordTable';
import { when } from '@/lib/format';

const PAGE = 25;

function Window({ label, w, testid }: { label: string; w: StatsWindow; testid: string }) {
  return <FigureCard label={label} value={w.runs} detail={`${w.total_tokens} tokens`} testid={testid} />;
}

export default function RunsPage() {
  const me = useRequireSession();
  const [offset, setOffset] = useState(0);
  const admin = !!me && (me.role_type === 'admin' || me.org_role === 'org_admin');
  const runs = useRuns(PAGE, offset);
  const stats = useRunStats(admin);
  if (!me) return null;
  const total = runs.data?.total ?? 0;
  return (
    <Stack>
      <Title order={1} size="h2">Skill runs</Title>
      {admin && stats.data && (
        <Stack gap="xs" data-testid="run-stats">
          <SimpleGrid cols={{ base: 1, sm: 3 }}>
            <Window label="Last 24 hours" w={stats.data.window_24h} testid="stats-24h" />
            <Window label="Last 7 days" w={stats.data.window_7d} testid="stats-7d" />
            <Window label="Last 30 days" w={stats.data.window_30d} testid="stats-30d" />
          </SimpleGrid>
          {stats.data.by_provider_7d.length > 0 && (
            <Table withTableBorder data-testid="stats-providers">
              <Table.Thead>
                <Table.Tr>
                  <Table.Th>Provider (7 days)</Table.Th>
                  <Table.Th>Runs</Table.Th>
                  <Table.Th>Tokens</Table.Th>
                </Table.Tr>
              </Table.Thead>
              <Table.Tbody>
                {stats.data.by_provider_7d.map((p) => (
                  <Table.Tr key={p.provider}>
                    <Table.Td>{p.provider || '—'}</Table.Td>
                    <Table.Td>{p.runs}</Table.Td>
                    <Table.Td>{p.total_tokens}</Table.Td>
                  </Table.Tr>
                ))}
              </Table.Tbody>
            </Table>
          )}
        </Stack>
      )}
      <ErrorNote error={stats.error} />
      <RecordTable
        rows={runs.data?.rows}
        error={runs.error}
        empty="No skill has run yet."
        testid="runs"
        head={['Skill', 'Status', 'Provider', 'Started', 'Tokens', 'Latency']}
        keyOf={(r) => r.id}
        cells={(r) => (
          <>
            <Table.Td>
              <Anchor component={Link} href={`/ai/runs/${r.id}/`}>
                {r.skill_name}
              </Anchor>
            </Table.Td>
            <Table.Td>
              <Badge color={r.status === 'done' ? 'teal.9' : r.error ? 'red.9' : 'gray.7'}>{r.status}</Badge>
            </Table.Td>
            <Table.Td>{r.provider}</Table.Td>
            <Table.Td>{when(r.started_at ?? r.created_at)}</Table.Td>
            <Table.Td>{r.total_tokens}</Table.Td>
            <Table.Td>{r.latency_ms} ms</Table.Td>
          </>
        )}
      />
      {total > PAGE && (
        <Group>
          <Button variant="default" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - PAGE))}>
            Previous
          </Button>
          <Text size="sm">
            {offset + 1}–{Math.min(offset + PAGE, total)} of {total}
          </Text>
          <Button variant="default" disabled={offset + PAGE >= total} onClick={() => setOffset(offset + PAGE)}>
            Next
          </Button>
        </Group>
      )}
    </Stack>
  );
}
