// Actions on many nodes at once, driven from the page over the routes that
// change one node (a few requests in flight at a time) or, for adding to a
// cluster, over the edge batch route. "Every node that matches" is read first,
// page by page, from the node list with its filters, so that an action which
// takes nodes out of the list (archiving, a TLP filter) skips none.
import { ApiError } from '@/lib/api';
import { isStaged, sharing } from '@/areas/consortium/api';
import { graph, type NodeListQuery } from './api';

export type BulkAction =
  | { kind: 'tlp'; tlp: string }
  | { kind: 'cluster'; cluster: string }
  | { kind: 'share'; consortium: string }
  | { kind: 'archive' };

// What the action is to act on: nodes picked one by one, or every node the
// list's filters match (its search, narrowing and order; the page is ignored).
export type BulkTarget = { ids: string[] } | { matching: NodeListQuery; total: number };

export interface BulkProgress {
  phase: 'reading' | 'acting';
  done: number; // nodes read or acted on so far, failures included
  total: number;
}

export interface BulkFailure {
  id: string;
  error: string; // the server's own text
}

export interface BulkOutcome {
  total: number;
  changed: number;
  // Changes that wait for a cluster owner's review, or shares for an owner's
  // approval, rather than being made at once.
  waiting: number;
  failures: BulkFailure[];
}

const IN_FLIGHT = 6;
const READ_PAGE = 1000;
const EDGE_BATCH = 500; // the batch route takes at most 1000

export const targetCount = (t: BulkTarget) => ('ids' in t ? t.ids.length : t.total);

const reason = (e: unknown) => (e instanceof ApiError || e instanceof Error ? e.message : String(e));

// The ids of every node the list's filters match, read a page at a time.
async function matchingIds(l: NodeListQuery, total: number, progress: (p: BulkProgress) => void): Promise<string[]> {
  const seen = new Set<string>();
  progress({ phase: 'reading', done: 0, total });
  for (let page = 1; ; page++) {
    const got = await graph.nodePage({ ...l, page, size: READ_PAGE });
    for (const n of got.items) seen.add(n.id);
    progress({ phase: 'reading', done: seen.size, total: Math.max(got.total, seen.size) });
    if (got.items.length < READ_PAGE || page * READ_PAGE >= got.total) break;
  }
  return [...seen];
}

// One node's change; true when it waits for someone's approval.
async function actOn(id: string, a: BulkAction): Promise<boolean> {
  if (a.kind === 'tlp' || a.kind === 'archive') {
    const r = await graph.update(id, a.kind === 'tlp' ? { tlp: a.tlp } : { archived: true });
    return !!r?.queued;
  }
  if (a.kind === 'share') return !isStaged(await sharing.share(a.consortium, id));
  throw new Error(`no single-node form of ${a.kind}`);
}

// The batch route's answer, also when it refused every edge (400 with the
// same body).
async function edgeBatch(edges: Parameters<typeof graph.createEdges>[0]): Promise<string[]> {
  try {
    return (await graph.createEdges(edges)).errors ?? [];
  } catch (e) {
    if (e instanceof ApiError && Array.isArray(e.body.errors)) return e.body.errors.map(String);
    throw e;
  }
}

// The ids' "forms" edges to the cluster through the batch route; the route
// names each refused edge by its place in the batch.
async function addToCluster(ids: string[], cluster: string, out: BulkOutcome, tick: (n: number) => void) {
  for (let i = 0; i < ids.length; i += EDGE_BATCH) {
    const part = ids.slice(i, i + EDGE_BATCH);
    try {
      const refused = new Map<number, string>();
      for (const e of await edgeBatch(part.map((id) => ({ type_name: 'forms', from_node_id: id, to_node_id: cluster })))) {
        const m = /^edge\[(\d+)\]:\s*(.*)$/s.exec(e);
        if (m) refused.set(Number(m[1]), m[2]);
      }
      part.forEach((id, k) => {
        const why = refused.get(k);
        if (why !== undefined) out.failures.push({ id, error: why });
        else out.changed++;
      });
    } catch (e) {
      for (const id of part) out.failures.push({ id, error: reason(e) });
    }
    tick(part.length);
  }
}

export async function runBulk(target: BulkTarget, a: BulkAction, progress: (p: BulkProgress) => void): Promise<BulkOutcome> {
  const ids = 'ids' in target ? target.ids : await matchingIds(target.matching, target.total, progress);
  const out: BulkOutcome = { total: ids.length, changed: 0, waiting: 0, failures: [] };
  let done = 0;
  const tick = (n: number) => progress({ phase: 'acting', done: (done += n), total: ids.length });
  progress({ phase: 'acting', done: 0, total: ids.length });
  if (a.kind === 'cluster') {
    await addToCluster(ids, a.cluster, out, tick);
    return out;
  }
  let next = 0;
  const worker = async () => {
    while (next < ids.length) {
      const id = ids[next++];
      try {
        if (await actOn(id, a)) out.waiting++;
        else out.changed++;
      } catch (e) {
        out.failures.push({ id, error: reason(e) });
      }
      tick(1);
    }
  };
  await Promise.all(Array.from({ length: Math.min(IN_FLIGHT, ids.length) }, worker));
  return out;
}

// The failures by their reason, the commonest first.
export function byReason(failures: BulkFailure[]): { error: string; ids: string[] }[] {
  const groups = new Map<string, string[]>();
  for (const f of failures) {
    const ids = groups.get(f.error);
    if (ids) ids.push(f.id);
    else groups.set(f.error, [f.id]);
  }
  return [...groups].map(([error, ids]) => ({ error, ids })).sort((x, y) => y.ids.length - x.ids.length);
}
