// Draws nodes and edges with WebGL (sigma over a graphology graph): colours by
// type, the TLP level in each label, a click on a node reported to the page.
// The drawn graph is readable from the element's data attributes and from
// window.nqGraph, which is how tests and benchmarks see what was drawn.
import { useEffect, useRef } from 'react';
import type { DrawEdge, DrawNode } from '@/lib/graph';
import { typeColor } from '@/lib/graph';

declare global {
  interface Window {
    nqGraph?: { nodes: string[]; edges: string[]; startedAt: number; drawnAt: number };
  }
}

interface Props {
  nodes: DrawNode[];
  edges: DrawEdge[];
  onNodeClick?: (id: string) => void;
  height?: number;
  label?: string;
}

export function GraphCanvas({ nodes, edges, onNodeClick, height = 520, label = 'Graph drawing' }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const click = useRef(onNodeClick);
  click.current = onNodeClick;

  useEffect(() => {
    let killed = false;
    let renderer: { kill: () => void } | null = null;
    let stopLayout = () => {};
    const el = box.current!;
    el.dataset.drawn = 'false';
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
      nodes.forEach((d, i) => {
        if (g.hasNode(d.id)) return;
        const a = (2 * Math.PI * i) / Math.max(n, 1);
        const r = 1 + (i % 7) / 7;
        g.addNode(d.id, {
          x: d.x ?? r * Math.cos(a),
          y: d.y ?? r * Math.sin(a),
          size: n > 500 ? 3 : 8,
          label: d.tlp && d.tlp !== 'white' ? `${d.label} [TLP:${d.tlp.toUpperCase()}]` : d.label,
          color: typeColor(d.type),
        });
      });
      for (const e of edges) {
        if (!g.hasNode(e.from) || !g.hasNode(e.to) || g.hasEdge(e.id)) continue;
        g.addEdgeWithKey(e.id, e.from, e.to, { size: n > 500 ? 0.5 : 1.5, color: '#adb5bd', label: e.type, type: 'arrow' });
      }
      // A small graph is laid out before it is drawn; a large one is drawn at once
      // and laid out afterwards in a worker, the drawing following it.
      const needsLayout = nodes.some((d) => d.x === undefined) && g.order > 1;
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
      const s = new Sigma(g, el, { renderEdgeLabels: g.size < 200, labelRenderedSizeThreshold: n > 500 ? 12 : 4 });
      s.on('clickNode', ({ node }) => click.current?.(node));
      renderer = s;
      s.once('afterRender', () => {
        el.dataset.drawn = 'true';
        el.dataset.nodes = String(g.order);
        el.dataset.edges = String(g.size);
        window.nqGraph = { nodes: g.nodes(), edges: g.edges(), startedAt, drawnAt: performance.now() };
      });
      s.refresh();
    })();
    return () => {
      killed = true;
      stopLayout();
      renderer?.kill();
    };
  }, [nodes, edges]);

  return (
    <div
      ref={box}
      role="img"
      aria-label={`${label}: ${nodes.length} nodes, ${edges.length} edges`}
      data-testid="graph-canvas"
      style={{ height, width: '100%', border: '1px solid var(--mantine-color-gray-3)', borderRadius: 4, background: '#fff' }}
    />
  );
}
