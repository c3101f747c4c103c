import { Chip, Group, Paper, Text, Title } from '@mantine/core';
import { useEffect, useMemo, useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { GraphCanvas } from '@/components/GraphCanvas';
import type { DrawEdge, DrawNode } from '@/lib/graph';
import type { GraphNode } from '@/lib/types';
import { useNeighbourhood } from '../hooks';
import { drawNode } from './show';

// The node and its neighbours, with the neighbours of every node clicked added.
export function Neighbourhood({ center }: { center: GraphNode }) {
  const [expanded, setExpanded] = useState<string[]>([center.id]);
  const [hidden, setHidden] = useState<string[]>([]);
  useEffect(() => setExpanded([center.id]), [center.id]);
  const parts = useNeighbourhood(expanded);
  const { nodes, edges, types } = useMemo(() => {
    const nodes = new Map<string, DrawNode>([[center.id, drawNode(center)]]);
    const edges = new Map<string, DrawEdge>();
    const types = new Set<string>();
    for (const [i, p] of (parts.data ?? []).entries()) {
      const from = expanded[i];
      for (const [dir, list] of [['out', p.outbound], ['in', p.inbound]] as const) {
        for (const v of list) {
          if (!v.node) continue;
          types.add(v.edge.type_name);
          if (hidden.includes(v.edge.type_name)) continue;
          if (!nodes.has(v.node.id)) nodes.set(v.node.id, drawNode(v.node));
          edges.set(v.edge.id, {
            id: v.edge.id,
            type: v.edge.type_name,
            from: dir === 'out' ? from : v.node.id,
            to: dir === 'out' ? v.node.id : from,
          });
        }
      }
    }
    return { nodes: [...nodes.values()], edges: [...edges.values()], types: [...types].sort() };
  }, [parts.data, hidden, center, expanded]);

  return (
    <Paper withBorder p="md">
      <Group justify="space-between" mb="sm">
        <Title order={2} size="h4">Neighbourhood</Title>
        <Text size="sm">Click a node to add its neighbours.</Text>
      </Group>
      {types.length > 0 && (
        <Group gap="xs" mb="sm" role="group" aria-label="Edge types shown">
          {types.map((t) => (
            <Chip
              key={t}
              size="xs"
              checked={!hidden.includes(t)}
              onChange={(on) => setHidden(on ? hidden.filter((h) => h !== t) : [...hidden, t])}
            >
              {t}
            </Chip>
          ))}
        </Group>
      )}
      <ErrorNote error={parts.error} />
      <GraphCanvas
        nodes={nodes}
        edges={edges}
        label="Neighbourhood"
        centre={center.id}
        onNodeClick={(nid) => setExpanded((e) => (e.includes(nid) ? e : [...e, nid]))}
      />
    </Paper>
  );
}
