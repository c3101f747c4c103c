// The node and a bounded share of its neighbours, grouped by type, with the
// neighbours of every node clicked added and more of the centre's on demand;
// filtered by edge type. A node keeps its place as the drawing grows.
import { Button, Chip, Group, Paper, Text, Title } from '@mantine/core';
import { useEffect, useMemo, useRef, useState } from 'react';
import type { EdgeQuery } from '@/areas/graph/api';
import { ErrorNote } from '@/components/ErrorNote';
import { GraphCanvas } from '@/components/GraphCanvas';
import type { DrawEdge, DrawNode } from '@/lib/graph';
import type { GraphNode } from '@/lib/types';
import { useDegree, useRelationSets } from '../hooks';
import { drawNode } from './show';

// Neighbours drawn at first, added by "Show more", and read for a node clicked.
const FIRST = 150;
const MORE = 150;
const AROUND = 40;
const GOLDEN = Math.PI * (3 - Math.sqrt(5));

type Point = { x: number; y: number };

// Where the nodes of a type gather around the centre: the first eight types on
// an inner circle, the next ones further out.
function groupCentre(slot: number): Point {
  const ring = Math.floor(slot / 8);
  const a = (2 * Math.PI * (slot % 8)) / 8 + ring * (Math.PI / 8);
  const r = 14 + ring * 14;
  return { x: r * Math.cos(a), y: r * Math.sin(a) };
}

// The k-th place of a sunflower around `c`: places never move as more are added.
function seat(c: Point, k: number, spread: number): Point {
  const r = spread * Math.sqrt(k + 0.5);
  return { x: c.x + r * Math.cos(k * GOLDEN), y: c.y + r * Math.sin(k * GOLDEN) };
}

export function Neighbourhood({ center }: { center: GraphNode }) {
  const [expanded, setExpanded] = useState<string[]>([center.id]);
  const [shown, setShown] = useState(FIRST);
  const [hidden, setHidden] = useState<string[]>([]);
  useEffect(() => {
    setExpanded([center.id]);
    setShown(FIRST);
  }, [center.id]);
  const degree = useDegree(center.id);
  // The centre's share is split between its two ways as its edges are.
  const d = degree.data;
  const outShare = d && d.out + d.in > 0 ? Math.max(1, Math.round((shown * d.out) / (d.out + d.in))) : shown;
  const queries = useMemo<EdgeQuery[]>(
    () =>
      expanded.flatMap((node, i) => {
        const limitOut = i === 0 ? outShare : AROUND;
        const limitIn = i === 0 ? Math.max(1, shown - outShare) : AROUND;
        return [
          { node, dir: 'out' as const, limit: limitOut },
          { node, dir: 'in' as const, limit: limitIn },
        ];
      }),
    [expanded, shown, outShare],
  );
  const parts = useRelationSets(d ? queries : []);
  const places = useRef(new Map<string, Point>());
  const groups = useRef({ slots: new Map<string, number>(), seats: new Map<string, number>() });
  useEffect(() => {
    places.current = new Map();
    groups.current = { slots: new Map(), seats: new Map() };
  }, [center.id]);

  const { nodes, edges, types, centreEdges } = useMemo(() => {
    const at = places.current;
    const g = groups.current;
    if (!at.has(center.id)) at.set(center.id, { x: 0, y: 0 });
    const nodes = new Map<string, DrawNode>([[center.id, { ...drawNode(center), ...at.get(center.id)! }]]);
    const edges = new Map<string, DrawEdge>();
    const types = new Set<string>();
    let centreEdges = 0;
    const place = (from: string, n: GraphNode) => {
      if (at.has(n.id)) return at.get(n.id)!;
      let p: Point;
      if (from === center.id) {
        const t = n.type_name ?? '';
        if (!g.slots.has(t)) g.slots.set(t, g.slots.size);
        const k = g.seats.get(t) ?? 0;
        g.seats.set(t, k + 1);
        p = seat(groupCentre(g.slots.get(t)!), k, 0.9);
      } else {
        // Around the node clicked, pushed away from the centre.
        const o = at.get(from) ?? { x: 0, y: 0 };
        const len = Math.hypot(o.x, o.y) || 1;
        const key = `around:${from}`;
        const k = g.seats.get(key) ?? 0;
        g.seats.set(key, k + 1);
        p = seat({ x: o.x + (o.x / len) * 6, y: o.y + (o.y / len) * 6 }, k, 0.7);
      }
      at.set(n.id, p);
      return p;
    };
    for (const [i, q] of queries.entries()) {
      const page = parts.pages[i];
      if (!page) continue;
      for (const r of page.items) {
        const n = r.node;
        if (!n) continue;
        types.add(r.edge.type_name);
        if (hidden.includes(r.edge.type_name)) continue;
        if (q.node === center.id) centreEdges += 1;
        if (!nodes.has(n.id)) nodes.set(n.id, { ...drawNode(n), ...place(q.node, n) });
        edges.set(r.edge.id, {
          id: r.edge.id,
          type: r.edge.type_name,
          from: q.dir === 'out' ? q.node : n.id,
          to: q.dir === 'out' ? n.id : q.node,
        });
      }
    }
    return { nodes: [...nodes.values()], edges: [...edges.values()], types: [...types].sort(), centreEdges };
  }, [parts, queries, hidden, center]);

  const total = d ? d.out + d.in : 0;
  const error = degree.error ?? parts.error;
  const more = Math.min(MORE, total - shown);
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
      <ErrorNote error={error} />
      {d && (
        <Group gap="sm" mb="xs">
          <Text size="sm" data-testid="neighbourhood-count">
            {total > shown
              ? `${Math.min(centreEdges, total).toLocaleString('en')} of ${total.toLocaleString('en')} edges drawn`
              : `${total.toLocaleString('en')} edges`}
          </Text>
          {more > 0 && (
            <Button size="compact-xs" variant="light" onClick={() => setShown((s) => s + MORE)}>
              Show {more} more
            </Button>
          )}
        </Group>
      )}
      {/* The drawing starts once the first neighbours are in: the page's table comes first. */}
      {!d || !parts.pages[0] || !parts.pages[1] ? (
        <Text size="sm" role="status">Loading the drawing…</Text>
      ) : (
      <GraphCanvas
        nodes={nodes}
        edges={edges}
        label="Neighbourhood"
        centre={center.id}
        onNodeClick={(nid) => setExpanded((e) => (e.includes(nid) ? e : [...e, nid]))}
      />
      )}
    </Paper>
  );
}
