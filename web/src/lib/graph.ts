// Colours and labels shared by the graph pages and the drawing.
import type { GraphNode } from './types';

export const TLP_LEVELS = ['white', 'green', 'amber', 'red'] as const;


// The base node types keep one colour each, told apart at a glance; other
// types take one of the remaining colours by their name.
const BASE_COLORS: Record<string, string> = {
  hbi: '#1864ab',
  nbi: '#0b7285',
  cluster: '#c2255c',
  detection: '#2b8a3e',
  account: '#e8590c',
  event: '#5f3dc4',
  system: '#5c940d',
  software_product: '#862e9c',
};
const OTHER_COLORS = ['#a61e4d', '#364fc7', '#d9480f', '#087f5b', '#9c36b5', '#1971c2', '#e67700', '#495057'];

// A colour per type name, the same on every page.
export function typeColor(type: string | undefined): string {
  const t = type ?? '';
  if (BASE_COLORS[t]) return BASE_COLORS[t];
  let h = 0;
  for (const c of t) h = (h * 31 + c.charCodeAt(0)) >>> 0;
  return OTHER_COLORS[h % OTHER_COLORS.length];
}

// The property that names a node of a base type.
const DISPLAY_FIELD: Record<string, string> = {
  hbi: 'value',
  nbi: 'value',
  cluster: 'name',
  detection: 'name',
  account: 'username',
  system: 'hostname',
  software_product: 'name',
};

// What a node is called: its type's naming property, else its first telling
// property, else its type and the start of its id.
export function nodeTitle(n: Pick<GraphNode, 'id' | 'properties'> & { type_name?: string }): string {
  const p = n.properties ?? {};
  const own = n.type_name ? DISPLAY_FIELD[n.type_name] : undefined;
  for (const k of [...(own ? [own] : []), 'name', 'value', 'hostname', 'username', 'title', 'description']) {
    const v = p[k];
    if (typeof v === 'string' && v) return v;
  }
  return `${n.type_name || 'node'} ${n.id.slice(0, 8)}`;
}

// The console's traversal from one node: the node and what lies two hops
// around it.
export function pivotQuery(n: Pick<GraphNode, 'id'> & { type_name?: string }): string {
  return `from ${n.type_name || 'hbi'}.id = "${n.id}" depth 2`;
}

export interface DrawNode {
  id: string;
  type: string;
  label: string;
  tlp: string;
  x?: number;
  y?: number;
}
export interface DrawEdge {
  id: string;
  type: string;
  from: string;
  to: string;
}

// What made a node, in words: an automatic source (an import, a feed, …)
// rather than the user that started it, who follows after "by".
const SOURCES: Record<string, string> = {
  bulk_import: 'Imported',
  scrape: 'Imported',
  feed_poller: 'Feed',
  relay_ingest: 'Consortium relay',
  nqql_mutation: 'NQQL mutation',
  tlp_white_syncer: 'TLP WHITE feed',
};

export function provenanceText(n: Pick<GraphNode, 'provenance' | 'source_system'>): string {
  const p = n.provenance;
  const source = SOURCES[n.source_system ?? ''];
  if (!p) return source ?? '';
  if (p.kind === 'user' && source) return p.label ? `${source} by ${p.label}` : source;
  return p.label ? `${p.kind} — ${p.label}` : p.kind;
}
