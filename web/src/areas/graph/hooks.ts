// The graph's reads and changes as hooks. After a change the lists it touches
// are read again.
import { keepPreviousData, useMutation, useQueries, useQuery, useQueryClient } from '@tanstack/react-query';
import { useProfile } from '@/areas/account/hooks';
import type { Page } from '@/lib/api';
import { runBulk, type BulkAction, type BulkProgress, type BulkTarget } from './bulk';
import { graph, graphKeys, graphQueries, type EdgeQuery, type ImportKind, type NodeListQuery, type Relation } from './api';

export function useSchema(enabled = true) {
  return useQuery({ ...graphQueries.schema(), enabled });
}

// The node types the graph holds, with their counts.
export function useTypeCounts(enabled = true) {
  return useQuery({ ...graphQueries.typeCounts(), enabled });
}

export function useSchemaVersions() {
  return useQuery(graphQueries.schemaVersions());
}

// Whether the signed-in user may write to the graph: administrators may; for
// everyone else the query route is asked once.
export function useGraphWrite(): boolean {
  const { data: me } = useProfile();
  const elevated = !!me && (me.role_type === 'admin' || me.org_role === 'org_admin');
  const probe = useQuery({
    queryKey: graphKeys.write(me?.id),
    queryFn: graph.mayWrite,
    enabled: !!me && !elevated,
    staleTime: Infinity,
    retry: false,
  });
  return elevated || probe.data === true;
}

// The previous page stays on screen while the next one loads.
export function useNodePage(l: NodeListQuery, enabled: boolean) {
  return useQuery({ ...graphQueries.nodePage(l), enabled, placeholderData: keepPreviousData });
}

export function useNodeCandidates(q: string, enabled: boolean) {
  return useQuery({ ...graphQueries.candidates(q), enabled });
}

export function useNodeMatches(q: string, type?: string) {
  return useQuery(graphQueries.matches(q, type));
}

export function useNode(id: string, enabled: boolean) {
  return useQuery({ ...graphQueries.node(id), enabled });
}

export function useNodeChanges(id: string, enabled: boolean) {
  return useQuery({ ...graphQueries.changes(id), enabled });
}

// The neighbours of each node expanded; the drawing keeps the last answer
// while the next one loads.
export function useNeighbourhood(ids: string[]) {
  return useQuery({ ...graphQueries.neighbors(ids), placeholderData: keepPreviousData });
}

// A page of a node's relationships; the last page stays while the next loads.
export function useRelations(q: EdgeQuery | null) {
  return useQuery({ ...graphQueries.relations(q ?? { node: '', dir: 'out', limit: 0 }), enabled: !!q, placeholderData: keepPreviousData });
}

export function useDegree(id: string) {
  return useQuery(graphQueries.degree(id));
}

// Several pages of relationships at once (the drawing's, one per node and way).
// The answer is the same object until one of the pages changes.
export function useRelationSets(qs: EdgeQuery[]) {
  return useQueries({ queries: qs.map((q) => ({ ...graphQueries.relations(q), placeholderData: keepPreviousData })), combine: pagesOf });
}

function pagesOf(rs: { data?: Page<Relation>; error: Error | null }[]) {
  return { pages: rs.map((r) => r.data), error: rs.find((r) => r.error)?.error ?? null };
}

export function useOwnership(id: string) {
  return useQuery(graphQueries.ownership(id));
}

export function usePendingChanges(enabled: boolean) {
  return useQuery({ ...graphQueries.pendingChanges(), enabled });
}

export function useNodeForms(enabled = true) {
  return useQuery({ ...graphQueries.nodeForms(), enabled });
}

export function useCreateNode() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: graph.create,
    onSuccess: () => qc.invalidateQueries({ queryKey: graphKeys.nodes() }),
  });
}

// An edit of the node's fields, or archiving it.
export function useUpdateNode(id: string) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (body: Record<string, unknown>) => graph.update(id, body),
    onSuccess: async () => {
      await qc.invalidateQueries({ queryKey: graphKeys.node(id) });
      await qc.invalidateQueries({ queryKey: graphKeys.changes(id) });
    },
  });
}

export function useDeleteNode(id: string) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: () => graph.remove(id),
    onSuccess: () => qc.invalidateQueries({ queryKey: graphKeys.nodes() }),
  });
}

export function useCreateEdge() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: graph.createEdge,
    onSuccess: () => qc.invalidateQueries({ queryKey: graphKeys.neighbors() }),
  });
}

// Merges the cluster into another; the cluster's node is read again.
export function useMergeCluster(id: string) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (target: string) => graph.merge(id, target),
    onSuccess: () => void qc.invalidateQueries({ queryKey: graphKeys.node(id) }),
  });
}

export function useImportFile() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ kind, file, onProgress }: { kind: ImportKind; file: File; onProgress: (fraction: number) => void }) =>
      graph.importFile(kind, file, onProgress),
    onSettled: () => qc.invalidateQueries({ queryKey: graphKeys.importJobs() }),
    onSuccess: () => qc.invalidateQueries({ queryKey: graphKeys.nodes() }),
  });
}

// The tenant's import jobs, read again every `poll` ms while it is given.
export function useImportJobs(poll: number | false = false) {
  return useQuery({ ...graphQueries.importJobs(), refetchInterval: poll });
}

export function useScrape() {
  return useMutation({ mutationFn: graph.scrape });
}

export type Decision = { id: string } & ({ approve: true; force: boolean } | { approve: false; reason: string });

// A cluster owner's decision on a pending change.
export function useDecideChange() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (d: Decision) => (d.approve ? graph.approveChange(d.id, d.force) : graph.rejectChange(d.id, d.reason)),
    onSuccess: () => qc.invalidateQueries({ queryKey: graphKeys.pendingChanges() }),
  });
}

// An action on many nodes, with its progress; the node lists and the nodes
// read before are read again afterwards, whatever became of it.
export function useBulkAction() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ target, action, onProgress }: { target: BulkTarget; action: BulkAction; onProgress: (p: BulkProgress) => void }) =>
      runBulk(target, action, onProgress),
    onSettled: async () => {
      await qc.invalidateQueries({ queryKey: graphKeys.nodes() });
      await qc.invalidateQueries({ queryKey: graphKeys.anyNode() });
    },
  });
}
