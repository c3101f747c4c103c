// A query's answer: what it says in a line, its nodes as a table (whose rows
// take bulk actions) and the drawing. Made once per answer: typing in the editor above does not touch it.
import { Badge, Button, Group, Paper, SimpleGrid, Stack, Text } from '@mantine/core';
import { useQuery } from '@tanstack/react-query';
import Link from 'next/link';
import { memo, useMemo, useState } from 'react';
import { GraphCanvas } from '@/components/GraphCanvas';
import { graphQueries } from '@/areas/graph/api';
import { BulkActions } from '@/areas/graph/components/BulkActions';
import { useGraphWrite } from '@/areas/graph/hooks';
import { useNodeSelection } from '@/areas/graph/selection';
import { nodeTitle, type DrawEdge, type DrawNode } from '@/lib/graph';
import type { QueryAnswer } from '../api';
import { ResultTable } from './ResultTable';

// Larger answers are drawn on request: laying out and drawing thousands of
// nodes holds the page for seconds, the editor with it.
const DRAW_AT_ONCE = 1000;

export const QueryResult = memo(function QueryResult({ answer }: { answer: QueryAnswer }) {
  const [drawAnyway, setDrawAnyway] = useState(false);
  // Rows picked for bulk actions; a new answer starts with none.
  const mayWrite = useGraphWrite();
  const selection = useNodeSelection(null, answer.nodes.length, answer);
  const titles = useMemo(() => new Map(answer.nodes.map((n) => [n.id, nodeTitle(n)])), [answer]);
  const large = answer.nodes.length > DRAW_AT_ONCE && !drawAnyway;
  // The nodes a path passed through are drawn too, though the answer lists
  // only its ends: they are read by id first, so the drawing is made once.
  const ends = useMemo(() => {
    const listed = new Set(answer.nodes.map((n) => n.id));
    const missing = new Set<string>();
    for (const e of answer.edges) {
      for (const end of [e.from_node_id, e.to_node_id]) if (end && !listed.has(end)) missing.add(end);
    }
    return [...missing].slice(0, 200);
  }, [answer]);
  const passed = useQuery({ ...graphQueries.byIds(ends), enabled: ends.length > 0 && !large });
  const drawing = useMemo(() => {
    if (large || (ends.length > 0 && !passed.isFetched)) return null;
    const nodes: DrawNode[] = [...answer.nodes, ...(passed.data ?? [])].map((n) => ({
      id: n.id,
      type: n.type_name ?? '',
      label: nodeTitle(n),
      tlp: n.tlp ?? 'white',
    }));
    const known = new Set(nodes.map((n) => n.id));
    for (const end of ends) {
      if (!known.has(end)) nodes.push({ id: end, type: '', label: 'a node you cannot read', tlp: 'white' });
    }
    const edges: DrawEdge[] = answer.edges.map((e) => ({ id: e.id, type: e.type_name, from: e.from_node_id ?? '', to: e.to_node_id ?? '' }));
    return { nodes, edges };
  }, [answer, ends, large, passed.isFetched, passed.data]);

  return (
    <>
      <Group gap="xs" role="status" data-testid="query-summary">
        <Text size="sm">
          {answer.nodes.length} nodes, {answer.edges.length} edges
        </Text>
        {answer.truncated && <Badge color="yellow" c="dark">truncated</Badge>}
        {answer.aggregate_count !== undefined && <Badge>count {answer.aggregate_count}</Badge>}
        {answer.mutation_info && <Text size="sm">{JSON.stringify(answer.mutation_info)}</Text>}
        {answer.automation && <Text size="sm">{JSON.stringify(answer.automation)}</Text>}
        {typeof answer.automation?.insight_id === 'string' && (
          <Text size="sm">
            Insight: <Link href={`/insights/${answer.automation.insight_id}/`}>{String(answer.automation.insight_title ?? answer.automation.insight_id)}</Link>
          </Text>
        )}
      </Group>
      <SimpleGrid cols={{ base: 1, lg: 2 }}>
        <Paper withBorder p="md" style={{ minWidth: 0 }}>
          {mayWrite && (
            <BulkActions
              target={selection.target}
              titles={titles}
              onDone={selection.clear}
              after="The rows show the answer as it was read; run the query again to see the change."
            />
          )}
          <ResultTable answer={answer} selection={mayWrite ? selection : undefined} />
        </Paper>
        {large ? (
          <Stack align="start" data-testid="drawing-on-request">
            <Text size="sm">{answer.nodes.length} nodes are too many to draw at once.</Text>
            <Button variant="default" onClick={() => setDrawAnyway(true)}>
              Draw {answer.nodes.length} nodes
            </Button>
          </Stack>
        ) : drawing ? (
          <GraphCanvas nodes={drawing.nodes} edges={drawing.edges} label="Query result" />
        ) : (
          <Text size="sm">Drawing…</Text>
        )}
      </SimpleGrid>
    </>
  );
});
