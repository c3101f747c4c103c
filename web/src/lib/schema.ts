// The tenant's node and edge types, as the query route's introspection lists
// them (base types first, then the tenant's own).
import { useQuery } from '@tanstack/react-query';
import { api } from './api';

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

export function useSchema(enabled = true) {
  return useQuery({
    queryKey: ['introspect'],
    queryFn: () => api.get<Introspection>('/graph/schema/introspect'),
    staleTime: 5 * 60_000,
    enabled,
  });
}

export function ownProperties(t: NodeType | undefined): string[] {
  return (t?.properties ?? []).filter((p) => !COMMON_PROPERTIES.has(p));
}
