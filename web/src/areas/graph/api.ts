// The knowledge graph's routes, typed: nodes and their lists, a node's change
// log, neighbours, edges, cluster governance and merging, the imports, the
// changes waiting for a cluster owner's review, and the tenant's schema; with
// the keys and query options of what the cache holds.
import { queryOptions } from '@tanstack/react-query';
import { api, ApiError, upload, type Page } from '@/lib/api';
import type { GraphNode, Neighbors, SchemaVersion } from '@/lib/types';

export interface NodeType {
  name: string;
  description: string;
  properties: string[];
}
export interface EdgeType {
  name: string;
  description: string;
  from: string[] | null;
  to: string[] | null;
}
export interface Introspection {
  node_types: NodeType[];
  edge_types: EdgeType[];
  allowed_labels?: Record<string, string[]>;
}

// Properties every node has; a type's own properties come before them.
export const COMMON_PROPERTIES = new Set([
  'tlp', 'verdict', 'first_observed', 'last_observed', 'namespace', 'note', 'semantic_label', 'labels', 'consortium', 'id',
]);

// A property of a node type as a new node's form asks for it: the server's
// own rules (required, conditionally required, the fixed set of texts).
export interface FormProperty {
  name: string;
  type: string; // string, enum, int, bool or timestamp
  required: boolean;
  values: string[];
  required_when?: { key: string; values: string[] };
}
export interface NodeForm {
  type: string;
  properties: FormProperty[];
}

// A property's or type's name as a label: "indicator_type" is "Indicator type".
export function labelOf(name: string): string {
  const words = name.replace(/_/g, ' ');
  return words ? words[0].toUpperCase() + words.slice(1) : words;
}

// Whether the property must be given while the form holds `values`.
export function isRequired(p: FormProperty, values: Record<string, string>): boolean {
  return p.required && (!p.required_when || p.required_when.values.includes(values[p.required_when.key] ?? ''));
}

export function ownProperties(t: NodeType | undefined): string[] {
  return (t?.properties ?? []).filter((p) => !COMMON_PROPERTIES.has(p));
}

export interface ChangeEntry {
  id: string;
  property_key: string;
  old_value?: unknown;
  new_value?: unknown;
  source: string;
  actor_name?: string;
  created_at: string;
}

// An update answers the node, or that the change waits for a cluster owner.
export type NodeUpdated = GraphNode & { queued?: boolean; message?: string };

export interface PendingChange {
  id: string;
  created_at: string;
  change_type?: string;
  change_details?: unknown;
  review_status?: string;
  edges?: { target_node?: { id: string; type_name?: string }; cluster?: { id: string }; actor?: { email?: string; username?: string } };
}

export interface BulkResult {
  nodes_created: number;
  edges_created: number;
  errors?: string[] | null;
}

export type ImportKind = 'csv' | 'json' | 'stix';

// An import as the server keeps it: its rows written of the rows its upload
// holds while it runs, and what was refused once it has answered (the first
// hundred error texts); apart from those, the CSV rows written although the
// tenant's schema does not declare their type (their count and the first
// hundred warnings).
export interface ImportJob {
  id: string;
  kind: 'csv' | 'stix' | 'bulk' | 'edges';
  status: 'running' | 'completed' | 'interrupted';
  digest: string;
  items_written: number;
  items_total: number;
  items_failed: number;
  errors: string[];
  items_undeclared_type: number;
  warnings: string[];
  created_at: string;
  updated_at: string;
}

// The job kind the server records for an import of the page's kinds.
export const JOB_KIND: Record<ImportKind, ImportJob['kind']> = { csv: 'csv', json: 'bulk', stix: 'stix' };

// The server's row errors ("row[12]: …", "edge[3]: …") by their kind in the
// order the kinds first appear, and by their index within a kind.
export function inRowOrder(errors: string[]): string[] {
  const kinds: string[] = [];
  const keyed = errors.map((e, at) => {
    const m = /^([a-z_]+)\[(\d+)\]/.exec(e);
    const kind = m ? m[1] : '';
    if (!kinds.includes(kind)) kinds.push(kind);
    return { e, kind, n: m ? Number(m[2]) : Number.MAX_SAFE_INTEGER, at };
  });
  keyed.sort((a, b) => kinds.indexOf(a.kind) - kinds.indexOf(b.kind) || a.n - b.n || a.at - b.at);
  return keyed.map((k) => k.e);
}


// What the node list asks the server for: the search, the narrowing, the
// order and the page.
export interface NodeListQuery {
  q: string;
  type: string | null;
  tlp: string | null;
  label: string;
  sort: string;
  page: number; // from 1
  size: number;
}

// One row of the edge list: the edge and the ids of its ends (empty where the
// caller may not see that end).
export interface EdgeItem {
  id: string;
  created_at: string;
  type_name: string;
  tlp?: string;
  from_node_id: string;
  to_node_id: string;
}

// A page of a node's edges one way, narrowed by edge type and by the type of
// the node at the far end.
export interface EdgeQuery {
  node: string;
  dir: 'out' | 'in';
  type?: string;
  farType?: string;
  limit: number;
  offset?: number;
}

// A relationship as the page shows it: the edge, the node at its far end (none
// when the caller may not see it).
export interface Relation {
  dir: 'out' | 'in';
  edge: EdgeItem;
  node?: GraphNode;
}

function edgesOf(q: EdgeQuery): Promise<Page<EdgeItem>> {
  const out = q.dir === 'out';
  return api.page<EdgeItem>('/graph/edges', {
    [out ? 'from_node_id' : 'to_node_id']: q.node,
    type_name: q.type,
    [out ? 'to_type' : 'from_type']: q.farType,
    limit: q.limit,
    offset: q.offset || undefined,
  });
}

// The nodes of the ids, read a hundred at a time.
async function nodesOf(ids: string[]): Promise<Map<string, GraphNode>> {
  const unique = [...new Set(ids.filter(Boolean))];
  const parts: Promise<GraphNode[]>[] = [];
  for (let i = 0; i < unique.length; i += 100) {
    const part = unique.slice(i, i + 100);
    parts.push(api.get<GraphNode[]>('/graph/nodes', { ids: part.join(','), limit: part.length }));
  }
  return new Map((await Promise.all(parts)).flat().map((n) => [n.id, n]));
}

// A page of a node's relationships one way, with the nodes at their far ends.
async function relations(q: EdgeQuery): Promise<Page<Relation>> {
  const page = await edgesOf(q);
  const far = (e: EdgeItem) => (q.dir === 'out' ? e.to_node_id : e.from_node_id);
  const nodes = await nodesOf(page.items.map(far));
  return { total: page.total, items: page.items.map((edge) => ({ dir: q.dir, edge, node: nodes.get(far(edge)) })) };
}

// The nodes that form the cluster (the from ends of its inbound "forms"
// edges), by id alone.
async function members(cluster: string): Promise<string[]> {
  const page = await edgesOf({ node: cluster, dir: 'in', type: 'forms', limit: 5000 });
  return page.items.map((e) => e.from_node_id).filter(Boolean);
}

// How many edges leave and enter the node.
async function degree(node: string): Promise<{ out: number; in: number }> {
  const [o, i] = await Promise.all([edgesOf({ node, dir: 'out', limit: 1 }), edgesOf({ node, dir: 'in', limit: 1 })]);
  return { out: o.total, in: i.total };
}

// How many nodes of one type the caller sees.
export interface TypeCount {
  type: string;
  count: number;
}

// The node list sorted by type keeps the nodes of a type together: the node at
// an offset names the next type, the type's own count skips past it. Two
// one-node reads a type, whatever the size of the graph. A node written
// meanwhile can grow a type already counted, so that the next offset lands in
// it again: its count is read again and the walk goes on past it, each type
// listed once.
async function typeCounts(): Promise<TypeCount[]> {
  const out: TypeCount[] = [];
  const starts = new Map<string, number>();
  for (let offset = 0, reads = 0; out.length < 500 && reads < 1000; reads++) {
    const at = await api.page<GraphNode>('/graph/nodes', { sort: 'type_name', limit: 1, offset });
    const type = at.items[0]?.type_name;
    if (type === undefined || offset >= at.total) break;
    const { total } = await api.page<GraphNode>('/graph/nodes', { type_name: type, limit: 1 });
    if (total <= 0) break; // the graph changed between the two reads
    const start = starts.get(type);
    if (start === undefined) {
      starts.set(type, offset);
      out.push({ type, count: total });
      offset += total;
    } else {
      out.find((t) => t.type === type)!.count = total;
      offset = Math.max(offset + 1, start + total);
    }
  }
  return out;
}

export const graph = {
  nodes: (q: string, type: string | undefined, limit: number) =>
    api.get<GraphNode[]>('/graph/nodes', { q, type_name: type, limit }),
  nodePage: (l: NodeListQuery): Promise<Page<GraphNode>> =>
    api.page<GraphNode>('/graph/nodes', {
      q: l.q,
      type_name: l.type ?? undefined,
      tlp: l.tlp ?? undefined,
      label: l.label || undefined,
      sort: l.sort,
      limit: l.size,
      offset: (l.page - 1) * l.size,
    }),
  node: (id: string) => api.get<GraphNode>(`/graph/nodes/${id}`),
  byIds: (ids: string[]) => api.get<GraphNode[]>('/graph/nodes', { ids: ids.join(','), limit: ids.length }),
  create: (body: { type_name: string; tlp: string; properties: Record<string, unknown> }) =>
    api.post<GraphNode>('/graph/nodes', body),
  update: (id: string, body: Record<string, unknown>) => api.put<NodeUpdated>(`/graph/nodes/${id}`, body),
  remove: (id: string) => api.del<void>(`/graph/nodes/${id}`),
  changes: (id: string) => api.get<{ entries: ChangeEntry[] }>(`/graph/nodes/${id}/property-changes`),
  neighbors: (ids: string[]) => Promise.all(ids.map((nid) => api.get<Neighbors>(`/graph/nodes/${nid}/neighbors`))),
  createEdge: (body: { type_name: string; from_node_id: string; to_node_id: string }) => api.post<unknown>('/graph/edges', body),
  // At most 1000 edges; the answer names each refused one ("edge[3]: …").
  createEdges: (edges: { type_name: string; from_node_id: string; to_node_id: string }[]) =>
    api.post<BulkResult>('/graph/edges/bulk', { edges }),
  ownership: (id: string) => api.get<Record<string, unknown>>(`/cluster/${id}/ownership/`),
  merge: (id: string, target: string) => api.post<unknown>(`/graph/clusters/${id}/merge`, { target_id: target }),

  // A file of nodes (CSV), of nodes and edges (JSON) or a STIX bundle, with the
  // upload's progress.
  importFile: async (kind: ImportKind, file: File, onProgress: (fraction: number) => void): Promise<BulkResult> => {
    if (kind === 'json') return upload<BulkResult>('/graph/bulk', await file.text(), onProgress);
    const form = new FormData();
    form.append('file', file);
    return upload<BulkResult>(kind === 'csv' ? '/graph/import/csv' : '/graph/import/stix', form, onProgress);
  },
  scrape: (text: string) => api.post<unknown>('/graph/import/scrape', { text }),
  importJobs: async () => (await api.get<{ jobs: ImportJob[] }>('/graph/import/jobs')).jobs,

  pendingChanges: () => api.get<{ changes: PendingChange[]; count: number }>('/pending-changes/'),
  approveChange: (id: string, force: boolean) => api.post<unknown>(`/pending-changes/${id}/approve/${force ? '?force=true' : ''}`),
  rejectChange: (id: string, reason: string) => api.post<unknown>(`/pending-changes/${id}/reject/`, reason ? { reason } : undefined),

  typeCounts,
  relations,
  degree,
  members,
  introspect: () => api.get<Introspection>('/graph/schema/introspect'),
  nodeForms: () => api.get<NodeForm[]>('/graph/schema/node-forms'),
  schemaVersions: () => api.get<SchemaVersion[]>('/graph/schema/versions'),

  // The API has no read of the right to write to the graph; the query route
  // applies it to delete statements before they run, so a delete that can
  // match no node tells it without changing anything.
  mayWrite: async (): Promise<boolean> => {
    const never = `no node has this value ${Date.now()}-${Math.random().toString(36).slice(2)}`;
    try {
      await api.post('/graph/query', { query: `delete hbi.value = $v`, params: { v: never } });
      return true;
    } catch (e) {
      return !(e instanceof ApiError && e.status === 403);
    }
  },
};

export const graphKeys = {
  // Every list of nodes, whatever its search.
  nodes: () => ['nodes'] as const,
  nodeList: (q: string, type: string | null) => ['nodes', q, type] as const,
  nodePage: (l: NodeListQuery) => ['nodes', 'page', l] as const,
  node: (id: string) => ['node', id] as const,
  // Every node read one by one.
  anyNode: () => ['node'] as const,
  byIds: (ids: string[]) => ['nodes', 'ids', ...ids] as const,
  changes: (id: string) => ['node-changes', id] as const,
  // Every neighbourhood drawn.
  neighbors: () => ['neighbors'] as const,
  neighborsOf: (ids: string[]) => ['neighbors', ...ids] as const,
  ownership: (id: string) => ['ownership', id] as const,
  pendingChanges: () => ['pending-changes'] as const,
  schema: () => ['introspect'] as const,
  typeCounts: () => ['nodes', 'type-counts'] as const,
  // Every read of a node's edges.
  edges: () => ['neighbors', 'edges'] as const,
  relations: (q: EdgeQuery) => ['neighbors', 'edges', q] as const,
  degree: (id: string) => ['neighbors', 'edges', 'degree', id] as const,
  members: (id: string) => ['neighbors', 'edges', 'members', id] as const,
  nodeForms: () => ['introspect', 'node-forms'] as const,
  schemaVersions: () => ['schema-versions'] as const,
  write: (userId: string | undefined) => ['graph-write', userId] as const,
  importJobs: () => ['import-jobs'] as const,
};

export const graphQueries = {
  // One page of the node list: the server searches, narrows, sorts, counts
  // and pages.
  nodePage: (l: NodeListQuery) => queryOptions({ queryKey: graphKeys.nodePage(l), queryFn: () => graph.nodePage(l) }),
  // The short page of matches a picker offers, optionally of one type.
  matches: (q: string, type: string | undefined) =>
    queryOptions({ queryKey: graphKeys.nodeList(`pick:${q}`, type ?? null), queryFn: () => graph.nodes(q, type, 20) }),
  // The few nodes a search offers as the other end of a new edge.
  candidates: (q: string) => queryOptions({ queryKey: graphKeys.nodeList(q, ''), queryFn: () => graph.nodes(q, undefined, 50) }),
  node: (id: string) => queryOptions({ queryKey: graphKeys.node(id), queryFn: () => graph.node(id), retry: false }),
  byIds: (ids: string[]) => queryOptions({ queryKey: graphKeys.byIds(ids), queryFn: () => graph.byIds(ids) }),
  changes: (id: string) => queryOptions({ queryKey: graphKeys.changes(id), queryFn: () => graph.changes(id) }),
  neighbors: (ids: string[]) => queryOptions({ queryKey: graphKeys.neighborsOf(ids), queryFn: () => graph.neighbors(ids) }),
  ownership: (id: string) => queryOptions({ queryKey: graphKeys.ownership(id), queryFn: () => graph.ownership(id), retry: false }),
  pendingChanges: () => queryOptions({ queryKey: graphKeys.pendingChanges(), queryFn: graph.pendingChanges }),
  relations: (q: EdgeQuery) => queryOptions({ queryKey: graphKeys.relations(q), queryFn: () => graph.relations(q) }),
  members: (id: string) => queryOptions({ queryKey: graphKeys.members(id), queryFn: () => graph.members(id) }),
  degree: (id: string) => queryOptions({ queryKey: graphKeys.degree(id), queryFn: () => graph.degree(id) }),
  typeCounts: () => queryOptions({ queryKey: graphKeys.typeCounts(), queryFn: graph.typeCounts, staleTime: 60_000 }),
  schema: () => queryOptions({ queryKey: graphKeys.schema(), queryFn: graph.introspect, staleTime: 5 * 60_000 }),
  nodeForms: () => queryOptions({ queryKey: graphKeys.nodeForms(), queryFn: graph.nodeForms, staleTime: 5 * 60_000 }),
  schemaVersions: () => queryOptions({ queryKey: graphKeys.schemaVersions(), queryFn: graph.schemaVersions }),
  importJobs: () => queryOptions({ queryKey: graphKeys.importJobs(), queryFn: graph.importJobs }),
};
