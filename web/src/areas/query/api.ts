// The query route of the API, typed: running an nqql document, the parse
// route's verdict, and the saved queries; with the keys and query options of
// what the cache holds.
import { queryOptions } from '@tanstack/react-query';
import { api } from '@/lib/api';
import type { GraphEdge, GraphNode } from '@/lib/types';

export interface QueryAnswer {
  nodes: GraphNode[];
  edges: GraphEdge[];
  node_degrees: Record<string, { out: number; in: number }>;
  truncated?: boolean;
  mutation_info?: Record<string, unknown>;
  aggregate_count?: number;
  automation?: Record<string, unknown>;
}

export interface SavedQuery {
  id: string;
  name: string;
  query: string;
}

export interface ParseVerdict {
  valid: boolean;
  kind?: number;
  name?: string;
  error?: string;
  offset?: number;
}

export interface Run {
  query: string;
  params: Record<string, unknown>;
  // A statement that writes runs only confirmed.
  confirm?: boolean;
}

export const nqql = {
  run: ({ query, params, confirm }: Run) =>
    api.post<QueryAnswer>('/graph/query', { query, params, ...(confirm ? { confirm } : {}) }),
  parse: (query: string) => api.post<ParseVerdict>('/graph/query/parse', { query }),
  saved: () => api.get<SavedQuery[]>('/graph/queries'),
  save: (name: string, query: string) => api.post<unknown>('/graph/queries', { name, query }),
};

export const queryKeys = {
  saved: () => ['saved-queries'] as const,
};

export const queryQueries = {
  saved: () => queryOptions({ queryKey: queryKeys.saved(), queryFn: nqql.saved }),
};
