// Colours and labels shared by the graph pages and the drawing.
import type { GraphNode } from './types';

export const TLP_LEVELS = ['white', 'green', 'amber', 'red'] as const;


// Sixteen colours of even lightness, a sixteenth of the hue circle apart:
// told apart at a glance, and clear of both the light and the dark page.
export const PALETTE = [
  '#da3d6a', '#e4574e', '#c25d1c', '#b47b00', '#827d00', '#649419', '#008d36', '#009e6c',
  '#00928b', '#009fc1', '#008ed3', '#0093f3', '#007ae6', '#8b75e5', '#b254b9', '#de51a0',
];
// The types most often seen together keep a colour each, far apart where
// they meet in one drawing; other types take one by their name.
const TYPE_SLOT: Record<string, number> = {
  cluster: 0,
  account: 1,
  malware: 2,
  threat_actor: 3,
  system: 4,
  attack_pattern: 5,
  detection: 6,
  stix_campaign: 7,
  nbi: 8,
  software_product: 9,
  technique: 10,
  campaign: 11,
  hbi: 12,
  tool: 13,
  event: 14,
  vulnerability: 15,
};

// A colour per type name, the same on every page.
export function typeColor(type: string | undefined): string {
  const t = type ?? '';
  if (TYPE_SLOT[t] !== undefined) return PALETTE[TYPE_SLOT[t]];
  let h = 0;
  for (const c of t) h = (h * 31 + c.charCodeAt(0)) >>> 0;
  return PALETTE[h % PALETTE.length];
}

// The colours of the types of one drawing: each type its own colour while
// there are colours left (a type whose colour is taken takes the next free one).
export function typeColors(types: string[]): Map<string, string> {
  const out = new Map<string, string>();
  const taken = new Set<number>();
  const slotOf = (t: string) => PALETTE.indexOf(typeColor(t));
  const sorted = [...new Set(types)].sort((a, b) => Number(TYPE_SLOT[b] !== undefined) - Number(TYPE_SLOT[a] !== undefined) || a.localeCompare(b));
  for (const t of sorted) {
    let slot = slotOf(t);
    for (let k = 0; taken.has(slot) && k < PALETTE.length; k++) slot = (slot + 1) % PALETTE.length;
    taken.add(slot);
    out.set(t, PALETTE[slot]);
  }
  return out;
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
