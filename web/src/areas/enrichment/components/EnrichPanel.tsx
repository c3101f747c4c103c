// A node's enrichment: run every configured source over it now, and the
// stored answer of each source with its outcome.
import { Badge, Button, Group, Paper, Table, Text, Title } from '@mantine/core';
import type { EnrichmentRow } from '@/areas/enrichment/api';
import { useEnrichNode, useNodeEnrichments } from '@/areas/enrichment/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { when } from '@/lib/format';

function Verdict({ r }: { r: EnrichmentRow }) {
  // Dark shades: white text on them keeps a readable contrast.
  if (r.status === 'error') return <Badge color="red.9">error</Badge>;
  if (r.malicious) return <Badge color="red.9">malicious</Badge>;
  if (r.suspicious) return <Badge color="orange.9">suspicious</Badge>;
  return <Badge color="gray.7">no verdict</Badge>;
}

export function EnrichPanel({ id }: { id: string }) {
  const rows = useNodeEnrichments(id, id !== '');
  const run = useEnrichNode(id);
  const list = rows.data?.enrichments ?? [];
  const answered = run.data ? (run.data.results ?? []).length : undefined;
  return (
    <Paper withBorder p="md">
      <Group justify="space-between" mb="sm">
        <Title order={2} size="h4">
          Enrichment
        </Title>
        <Button onClick={() => run.mutate()} loading={run.isPending}>
          Enrich now
        </Button>
      </Group>
      {answered !== undefined && (
        <Text role="status" size="sm" mb="sm">
          {answered === 1 ? '1 source answered.' : `${answered} sources answered.`}
        </Text>
      )}
      <ErrorNote error={run.error ?? rows.error} />
      {list.length === 0 ? (
        <Text size="sm" c="gray.7">
          Not enriched yet.
        </Text>
      ) : (
        <Table data-testid="enrichments">
          <Table.Thead>
            <Table.Tr>
              <Table.Th>Source</Table.Th>
              <Table.Th>Outcome</Table.Th>
              <Table.Th>Summary</Table.Th>
              <Table.Th>Fetched</Table.Th>
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {list.map((r) => (
              <Table.Tr key={r.source}>
                <Table.Td>{r.source}</Table.Td>
                <Table.Td>
                  <Verdict r={r} />
                </Table.Td>
                <Table.Td>{r.status === 'error' ? r.error_message : r.summary}</Table.Td>
                <Table.Td>{when(r.fetched_at)}</Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      )}
    </Paper>
  );
}
