// A STIX 2.1 bundle of the indicators that the TAXII collection serves for a
// set of nodes, written to a file page by page: the nodes' pages are read
// first (their ids alone are kept), then the collection's pages, of which the
// objects of those nodes are written and the marking definitions they refer
// to come once, at the end.
import { api } from './api';
import { exportPages } from './export';

const PAGE = 1000;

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

// The node ids of pages of rows that hold a node.
export async function* idsOf(pages: AsyncIterable<{ node: { id: string } }[]>): AsyncGenerator<string[]> {
  for await (const page of pages) yield page.map((r) => r.node.id);
}

interface Envelope {
  more?: boolean;
  next?: string;
  objects: { id: string; type: string }[];
}

interface Marked {
  object_marking_refs?: unknown;
}

async function* stixPages(ids: AsyncIterable<string[]>, markings: Map<string, unknown>): AsyncGenerator<unknown[]> {
  const wanted = new Set<string>();
  for await (const page of ids) for (const id of page) wanted.add(await indicatorId(id));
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

// The bundle of the nodes of `ids`; the objects written.
export async function exportStixBundle(name: string, ids: AsyncIterable<string[]>, onProgress?: (rows: number) => void) {
  const markings = new Map<string, unknown>();
  return exportPages<unknown>({
    name,
    type: 'application/json',
    pages: stixPages(ids, markings),
    head: `{"type":"bundle","id":"bundle--${crypto.randomUUID()}","objects":[`,
    row: (o, first) => (first ? '' : ',') + JSON.stringify(o),
    foot: (rows) => [...markings.values()].map((m, i) => `${rows + i ? ',' : ''}${JSON.stringify(m)}`).join('') + ']}',
    onProgress,
  });
}
