// Draws nodes and edges with WebGL (sigma over a graphology graph): a fixed
// colour per base type with a legend of the types shown, the TLP level in each
// label, a tooltip on hover, zoom and fit, the centre node marked, a click on
// a node reported to the page. The drawn graph is readable from the element's
// data attributes and from window.nqGraph (which also counts the drawings
// made), which is how tests and benchmarks see what was drawn.
import { ActionIcon, Group, Text, useComputedColorScheme } from '@mantine/core';
import { useEffect, useMemo, useRef, useState } from 'react';
import { FitIcon, MinusIcon, PlusIcon } from '@/components/Icons';
import type { DrawEdge, DrawNode } from '@/lib/graph';
import { typeColors } from '@/lib/graph';

declare global {
  interface Window {
    nqGraph?: {
      nodes: string[];
      edges: string[];
      startedAt: number;
      drawnAt: number;
      draws: number;
      // Where each node was drawn, in the graph's own coordinates and on the
      // screen (from the drawing's top left corner).
      positions: Record<string, { x: number; y: number }>;
      screen: Record<string, { x: number; y: number }>;
    };
  }
}

// A label is cut to this many characters; the tooltip shows it whole.
const LABEL_CHARS = 32;
const EDGE_GAP = 4;

interface LabelData {
  x: number;
  y: number;
  size: number;
  label: string | null;
}
interface LabelSettings {
  labelSize: number;
  labelFont: string;
  labelWeight: string;
}

function clip(label: string): string {
  return label.length > LABEL_CHARS ? `${label.slice(0, LABEL_CHARS - 1)}…` : label;
}

// Where a label goes: right of its node, or left of it where the right would
// run past the canvas; never above, below or beside the canvas.
function labelBox(ctx: CanvasRenderingContext2D, d: LabelData, s: LabelSettings) {
  const text = clip(d.label ?? '');
  ctx.font = `${s.labelWeight} ${s.labelSize}px ${s.labelFont}`;
  const w = ctx.measureText(text).width;
  const ratio = ctx.getTransform().a || 1;
  const width = ctx.canvas.width / ratio;
  const height = ctx.canvas.height / ratio;
  let x = d.x + d.size + 3;
  if (x + w > width - EDGE_GAP) x = d.x - d.size - 3 - w;
  x = Math.max(EDGE_GAP, Math.min(x, width - EDGE_GAP - w));
  const y = Math.max(EDGE_GAP + s.labelSize, Math.min(d.y + s.labelSize / 3, height - EDGE_GAP - s.labelSize / 3));
  return { text, x, y, w };
}

interface Props {
  nodes: DrawNode[];
  edges: DrawEdge[];
  onNodeClick?: (id: string) => void;
  height?: number;
  label?: string;
  centre?: string; // the node the drawing is about, marked and always labelled
}

interface Camera {
  animatedZoom: (o?: { duration: number }) => void;
  animatedUnzoom: (o?: { duration: number }) => void;
  animatedReset: (o?: { duration: number }) => void;
}

interface Hover {
  x: number;
  y: number;
  node: DrawNode;
}

export function GraphCanvas({ nodes, edges, onNodeClick, height = 520, label = 'Graph drawing', centre }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const click = useRef(onNodeClick);
  click.current = onNodeClick;
  const camera = useRef<Camera | null>(null);
  // Where every node was last drawn: a node drawn before keeps its place.
  const placed = useRef(new Map<string, { x: number; y: number }>());
  const [hover, setHover] = useState<Hover | null>(null);
  const dark = useComputedColorScheme('light') === 'dark';
  const types = useMemo(() => [...new Set(nodes.map((n) => n.type || 'unknown'))].sort(), [nodes]);
  const colors = useMemo(() => typeColors(types), [types]);

  useEffect(() => {
    let killed = false;
    let renderer: { kill: () => void } | null = null;
    let stopLayout = () => {};
    const el = box.current!;
    el.dataset.drawn = 'false';
    setHover(null);
    const byId = new Map(nodes.map((d) => [d.id, d]));
    void (async () => {
      const [{ default: Graph }, { default: Sigma }, { default: forceAtlas2 }] = await Promise.all([
        import('graphology'),
        import('sigma'),
        import('graphology-layout-forceatlas2'),
      ]);
      if (killed) return;
      const startedAt = performance.now(); // the libraries are loaded: the drawing's own time from here
      const g = new Graph({ multi: true, type: 'directed' });
      const n = nodes.length;
      const small = n > 500 ? 3 : n > 150 ? 5 : 8;
      const before = placed.current;
      nodes.forEach((d, i) => {
        if (g.hasNode(d.id)) return;
        const a = (2 * Math.PI * i) / Math.max(n, 1);
        const r = 1 + (i % 7) / 7;
        const isCentre = d.id === centre;
        const was = d.x === undefined ? before.get(d.id) : undefined;
        g.addNode(d.id, {
          x: d.x ?? was?.x ?? (isCentre ? 0 : r * Math.cos(a)),
          y: d.y ?? was?.y ?? (isCentre ? 0 : r * Math.sin(a)),
          // A node laid out before stays where it was while the new ones settle.
          fixed: !!was,
          size: isCentre ? small * 1.8 : small,
          label: d.tlp && d.tlp !== 'white' ? `${d.label} [TLP:${d.tlp.toUpperCase()}]` : d.label,
          color: colors.get(d.type || 'unknown'),
          forceLabel: isCentre,
          highlighted: isCentre,
        });
      });
      for (const e of edges) {
        if (!g.hasNode(e.from) || !g.hasNode(e.to) || g.hasEdge(e.id)) continue;
        g.addEdgeWithKey(e.id, e.from, e.to, { size: n > 500 ? 0.5 : 1.5, color: dark ? '#5c5f66' : '#adb5bd', label: e.type, type: 'arrow' });
      }
      // A small graph is laid out before it is drawn; a large one is drawn at once
      // and laid out afterwards in a worker, the drawing following it.
      const needsLayout = nodes.some((d) => d.x === undefined && !before.has(d.id)) && g.order > 1;
      if (needsLayout && g.order <= 300) {
        forceAtlas2.assign(g, { iterations: 100, settings: forceAtlas2.inferSettings(g) });
      } else if (needsLayout) {
        void import('graphology-layout-forceatlas2/worker').then(({ default: FA2Layout }) => {
          if (killed) return;
          const layout = new FA2Layout(g, { settings: forceAtlas2.inferSettings(g) });
          layout.start();
          stopLayout = () => layout.kill();
          window.setTimeout(() => layout.stop(), 3000);
        });
      }
      // Labels keep apart (one per grid cell, the larger nodes first), are cut
      // short and stay inside the box.
      const ink = dark ? '#e9ecef' : '#212529';
      const s = new Sigma(g, el, {
        renderEdgeLabels: g.size < 200,
        labelRenderedSizeThreshold: n > 500 ? 12 : 4,
        labelDensity: 0.6,
        labelGridCellSize: 120,
        stagePadding: 40,
        labelColor: { color: ink },
        edgeLabelColor: { color: dark ? '#adb5bd' : '#495057' },
        defaultDrawNodeLabel: (ctx: CanvasRenderingContext2D, d: LabelData, st: LabelSettings) => {
          if (!d.label) return;
          const b = labelBox(ctx, d, st);
          ctx.fillStyle = ink;
          ctx.fillText(b.text, b.x, b.y);
        },
        defaultDrawNodeHover: (ctx: CanvasRenderingContext2D, d: LabelData, st: LabelSettings) => {
          ctx.beginPath();
          ctx.arc(d.x, d.y, d.size + 3, 0, Math.PI * 2);
          ctx.strokeStyle = ink;
          ctx.lineWidth = 2;
          ctx.stroke();
          if (!d.label) return;
          const b = labelBox(ctx, d, st);
          ctx.fillStyle = dark ? '#25262b' : '#fff';
          ctx.fillRect(b.x - 2, b.y - st.labelSize, b.w + 4, st.labelSize + 4);
          ctx.fillStyle = ink;
          ctx.fillText(b.text, b.x, b.y);
        },
      });
      s.on('clickNode', ({ node }) => click.current?.(node));
      s.on('enterNode', ({ node }) => {
        const d = byId.get(node);
        if (!d) return;
        const at = s.graphToViewport(g.getNodeAttributes(node) as { x: number; y: number });
        setHover({ x: at.x, y: at.y, node: d });
      });
      s.on('leaveNode', () => setHover(null));
      camera.current = s.getCamera();
      renderer = s;
      s.once('afterRender', () => {
        el.dataset.drawn = 'true';
        el.dataset.nodes = String(g.order);
        el.dataset.edges = String(g.size);
        const draws = (window.nqGraph?.draws ?? 0) + 1;
        window.nqGraph = { nodes: g.nodes(), edges: g.edges(), startedAt, drawnAt: performance.now(), draws, positions: positionsOf(), screen: screenOf() };
      });
      // The places are kept as the layout moves the nodes, for the next drawing.
      const positionsOf = () => {
        const out: Record<string, { x: number; y: number }> = {};
        g.forEachNode((id, a) => {
          out[id] = { x: a.x as number, y: a.y as number };
        });
        return out;
      };
      const screenOf = () => {
        const out: Record<string, { x: number; y: number }> = {};
        g.forEachNode((id, a) => {
          out[id] = s.graphToViewport({ x: a.x as number, y: a.y as number });
        });
        return out;
      };
      const keep = () => {
        const at = positionsOf();
        for (const [id, p] of Object.entries(at)) placed.current.set(id, p);
        if (window.nqGraph && el.dataset.drawn === 'true') Object.assign(window.nqGraph, { positions: at, screen: screenOf() });
      };
      s.on('afterRender', keep);
      s.refresh();
    })();
    return () => {
      killed = true;
      stopLayout();
      camera.current = null;
      renderer?.kill();
    };
  }, [nodes, edges, centre, colors, dark]);

  return (
    <div>
      <div style={{ position: 'relative' }}>
        <div
          ref={box}
          role="img"
          aria-label={`${label}: ${nodes.length} nodes, ${edges.length} edges`}
          data-testid="graph-canvas"
          style={{ height, width: '100%', border: '1px solid var(--mantine-color-default-border)', borderRadius: 4, background: dark ? '#1a1b1e' : '#fff' }}
        />
        <Group gap={4} style={{ position: 'absolute', top: 8, right: 8 }}>
          <ActionIcon variant="default" aria-label="Zoom in" onClick={() => camera.current?.animatedZoom({ duration: 200 })}>
            <PlusIcon />
          </ActionIcon>
          <ActionIcon variant="default" aria-label="Zoom out" onClick={() => camera.current?.animatedUnzoom({ duration: 200 })}>
            <MinusIcon />
          </ActionIcon>
          <ActionIcon variant="default" aria-label="Fit" onClick={() => camera.current?.animatedReset({ duration: 200 })}>
            <FitIcon />
          </ActionIcon>
        </Group>
        {hover && (
          <div
            role="tooltip"
            data-testid="graph-tooltip"
            style={{
              position: 'absolute',
              left: hover.x + 12,
              top: hover.y + 12,
              background: '#fff',
              color: '#212529',
              border: '1px solid #ced4da',
              borderRadius: 4,
              padding: '4px 8px',
              pointerEvents: 'none',
              fontSize: 13,
              maxWidth: 320,
            }}
          >
            <strong style={{ overflowWrap: 'anywhere' }}>{hover.node.label}</strong>
            <div>
              {hover.node.type || 'unknown type'} · TLP:{(hover.node.tlp || 'white').toUpperCase()}
            </div>
          </div>
        )}
      </div>
      <Group gap="md" mt={6} data-testid="graph-legend" aria-label="Legend">
        {types.map((t) => (
          <Group key={t} gap={4}>
            <span aria-hidden style={{ width: 12, height: 12, borderRadius: 6, background: colors.get(t), display: 'inline-block' }} data-color={colors.get(t)} />
            <Text size="xs">{t}</Text>
          </Group>
        ))}
      </Group>
    </div>
  );
}
