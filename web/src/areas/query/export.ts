// A query's whole result, read from the query route a page at a time (the
// query's own limit and offset are kept and the pages cut inside them), and
// written out as CSV or as a STIX 2.1 bundle of the indicators that the TAXII
// collection serves for the matched nodes.
import { api } from '@/lib/api';
import { csvLine, exportPages } from '@/lib/export';
import { nodeTitle } from '@/lib/graph';
import type { GraphNode } from '@/lib/types';
import { nqql, type QueryAnswer } from './api';
import { clausesAt } from './statement';

export const PAGE = 1000;

type Row = { node: GraphNode; degree?: { out: number; in: number } };

// The pages of what `query` matches: the closing `limit` and `offset` are
// taken out of the text and the pages asked for within them.
export async function* queryPages(query: string, params: Record<string, unknown>, size = PAGE): AsyncGenerator<Row[]> {
  const q = query.trim();
  const at = clausesAt(q);
  let clauses = q.slice(at);
  const last = (word: string) => {
    const all = [...clauses.matchAll(new RegExp(`\\b${word}\\s+(\\d+)`, 'gi'))];
    return all.length ? Number(all[all.length - 1][1]) : undefined;
  };
  const limit = last('limit');
  const offset = last('offset') ?? 0;
  clauses = clauses.replace(/\b(limit|offset)\s+\d+/gi, ' ').trim();
  for (let got = 0; limit === undefined || got < limit; ) {
    const want = limit === undefined ? size : Math.min(size, limit - got);
    const page: QueryAnswer = await nqql.run({
      query: `${q.slice(0, at).trim()} ${clauses} limit ${want} offset ${offset + got}`,
      params,
    });
    yield page.nodes.map((node) => ({ node, degree: page.node_degrees[node.id] }));
    got += page.nodes.length;
    if (page.nodes.length < want) return;
  }
}

const CSV_HEAD = ['id', 'type_name', 'title', 'tlp', 'verdict', 'created_at', 'updated_at', 'out', 'in', 'properties'];

export function exportCsv(query: string, params: Record<string, unknown>, onProgress?: (rows: number) => void) {
  return exportPages<Row>({
    name: 'query-result.csv',
    type: 'text/csv',
    pages: queryPages(query, params),
    head: csvLine(CSV_HEAD),
    row: ({ node: n, degree }) =>
      csvLine([n.id, n.type_name, nodeTitle(n), n.tlp, n.verdict, n.created_at, n.updated_at, degree?.out ?? 0, degree?.in ?? 0, n.properties ?? {}]),
    onProgress,
  });
}

// The indicator id that the STIX builder gives a node: a name-based UUID
// (version 5, SHA-1) in the URL namespace of "nq-stix:indicator:" and the id.
const URL_NAMESPACE = '6ba7b8119dad11d180b400c04fd430c8';
export async function indicatorId(nodeId: string): Promise<string> {
  const ns = Uint8Array.from(URL_NAMESPACE.match(/../g)!.map((h) => parseInt(h, 16)));
  const name = new TextEncoder().encode(`nq-stix:indicator:${nodeId.toLowerCase()}`);
  const data = new Uint8Array(ns.length + name.length);
  data.set(ns);
  data.set(name, ns.length);
  const h = new Uint8Array(await crypto.subtle.digest('SHA-1', data)).slice(0, 16);
  h[6] = (h[6] & 0x0f) | 0x50;
  h[8] = (h[8] & 0x3f) | 0x80;
  const hex = [...h].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `indicator--${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

interface Envelope {
  more?: boolean;
  next?: string;
  objects: { id: string; type: string }[];
}

// The collection's pages, kept to the objects of the matched nodes; the
// marking definitions they refer to come once, at the end.
interface Marked {
  object_marking_refs?: unknown;
}

async function* stixPages(query: string, params: Record<string, unknown>, markings: Map<string, unknown>): AsyncGenerator<unknown[]> {
  const wanted = new Set<string>();
  for await (const page of queryPages(query, params)) for (const r of page) wanted.add(await indicatorId(r.node.id));
  let next: string | undefined;
  for (;;) {
    const page = await api.get<Envelope>('/taxii2/nq/collections/indicators/objects/', { limit: PAGE, next });
    const keep = [];
    for (const o of page.objects) if (o.type !== 'marking-definition' && wanted.has(o.id)) keep.push(o);
    // The marking definitions that the kept objects refer to, each once.
    const refs = new Set(keep.flatMap((o) => ((o as Marked).object_marking_refs as string[] | undefined) ?? []));
    for (const o of page.objects) if (o.type === 'marking-definition' && refs.has(o.id)) markings.set(o.id, o);
    yield keep;
    if (!page.more || !page.next) return;
    next = page.next;
  }
}

export async function exportStix(query: string, params: Record<string, unknown>, onProgress?: (rows: number) => void) {
  const markings = new Map<string, unknown>();
  return exportPages<unknown>({
    name: 'query-result.stix.json',
    type: 'application/json',
    pages: stixPages(query, params, markings),
    head: `{"type":"bundle","id":"bundle--${crypto.randomUUID()}","objects":[`,
    row: (o, first) => (first ? '' : ',') + JSON.stringify(o),
    foot: (rows) => [...markings.values()].map((m, i) => `${rows + i ? ',' : ''}${JSON.stringify(m)}`).join('') + ']}',
    onProgress,
  });
}
