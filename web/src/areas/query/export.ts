// A query's whole result, read from the query route a page at a time (the
// query's own limit and offset are kept and the pages cut inside them), and
// written out as CSV or as a STIX 2.1 bundle of the indicators that the TAXII
// collection serves for the matched nodes.
import { csvLine, exportPages } from '@/lib/export';
import { exportStixBundle, idsOf } from '@/lib/stixExport';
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

export function exportStix(query: string, params: Record<string, unknown>, onProgress?: (rows: number) => void) {
  return exportStixBundle('query-result.stix.json', idsOf(queryPages(query, params)), onProgress);
}
