// Exports of the graph's lists, read from the list routes a page at a time and
// written to the file as they come (lib/export.ts): the node list with its
// search, filters and order, as CSV or as the STIX bundle of the indicators
// the TAXII collection serves for those nodes; and a node's relationships,
// both ways, as CSV.
import { csvLine, exportPages } from '@/lib/export';
import { nodeTitle } from '@/lib/graph';
import { exportStixBundle } from '@/lib/stixExport';
import type { GraphNode } from '@/lib/types';
import { graph, type NodeListQuery, type Relation } from './api';

export const PAGE = 1000;

type Filters = Omit<NodeListQuery, 'page' | 'size'>;

// The pages of the node list as the page shows it, from the first node on.
export async function* nodePages(f: Filters, size = PAGE): AsyncGenerator<{ node: GraphNode }[]> {
  for (let page = 1; ; page++) {
    const got = await graph.nodePage({ ...f, page, size });
    yield got.items.map((node) => ({ node }));
    if (got.items.length < size || page * size >= got.total) return;
  }
}

const NODE_HEAD = ['id', 'type_name', 'title', 'tlp', 'verdict', 'created_at', 'updated_at', 'labels', 'properties'];

export function exportNodesCsv(f: Filters, onProgress?: (rows: number) => void) {
  return exportPages<{ node: GraphNode }>({
    name: 'graph-nodes.csv',
    type: 'text/csv',
    pages: nodePages(f),
    head: csvLine(NODE_HEAD),
    row: ({ node: n }) => csvLine([n.id, n.type_name, nodeTitle(n), n.tlp, n.verdict, n.created_at, n.updated_at, n.labels ?? {}, n.properties ?? {}]),
    onProgress,
  });
}

export async function exportNodesStix(f: Filters, onProgress?: (rows: number) => void) {
  async function* ids() {
    for await (const page of nodePages(f)) yield page.map((r) => r.node.id);
  }
  return exportStixBundle('graph-nodes.stix.json', ids(), onProgress);
}

// A node's relationships, the outbound ones and then the inbound ones, each
// with the node at its far end; narrowed, as the page narrows them, by the
// edge type and the far end's type.
export interface RelationFilters {
  type?: string;
  farType?: string;
}

export async function* relationPages(node: string, f: RelationFilters = {}, size = PAGE): AsyncGenerator<Relation[]> {
  for (const dir of ['out', 'in'] as const) {
    for (let offset = 0; ; offset += size) {
      const got = await graph.relations({ node, dir, type: f.type, farType: f.farType, limit: size, offset });
      yield got.items;
      if (got.items.length < size || offset + size >= got.total) break;
    }
  }
}

const REL_HEAD = ['direction', 'edge_id', 'edge_type', 'tlp', 'created_at', 'node_id', 'node_type', 'node_title'];

export function exportRelationsCsv(node: string, f: RelationFilters, onProgress?: (rows: number) => void) {
  return exportPages<Relation>({
    name: `relationships-${node}.csv`,
    type: 'text/csv',
    pages: relationPages(node, f),
    head: csvLine(REL_HEAD),
    row: (r) => {
      const far = r.dir === 'out' ? r.edge.to_node_id : r.edge.from_node_id;
      return csvLine([r.dir, r.edge.id, r.edge.type_name, r.edge.tlp, r.edge.created_at, far, r.node?.type_name, r.node ? nodeTitle(r.node) : '']);
    },
    onProgress,
  });
}
