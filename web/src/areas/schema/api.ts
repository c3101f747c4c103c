// The tenant's graph schema routes, typed: its versions with their type
// definitions, a new draft, editing a draft's definitions, publishing, rolling
// back, adopting a community schema, and the allowed labels and semantic
// labels; with the keys and query options of what the cache holds.
import { queryOptions } from '@tanstack/react-query';
import { api } from '@/lib/api';

export interface PropertyDef {
  name: string;
  type: string;
  values?: string[];
  required: boolean;
}

export interface TypeDefinitions {
  nodes?: { name: string; properties?: PropertyDef[] | null; edges?: { type: string; targets?: string[] | null }[] | null }[] | null;
  edges?: { name: string; from?: string[]; to?: string[] }[] | null;
}

export interface Version {
  id: string;
  created_at: string;
  version: string;
  schema_status: string; // draft, active or archived
  type_definitions?: TypeDefinitions;
  published_at?: string;
}

export interface Community {
  id: string;
  name: string;
  description?: string;
}

// Each key with the values it admits (none: any value).
export type Vocabulary = Record<string, string[]>;

const seg = encodeURIComponent;
const V = '/graph/schema/versions';

export const schema = {
  versions: () => api.get<Version[]>(V),
  create: (version: string) => api.post<Version>(V, { version }),
  setDefinitions: (id: string, type_definitions: unknown) => api.put<Version>(`${V}/${seg(id)}/type-definitions`, { type_definitions }),
  publish: (id: string) => api.post<Version>(`${V}/${seg(id)}/publish`),
  rollback: (id: string) => api.post<Version>(`${V}/${seg(id)}/rollback`),
  community: () => api.get<Community[]>('/graph/schema/community'),
  adopt: (id: string) => api.post<Version>(`${V}/adopt-community`, { community_schema_id: id }),
  labels: async () => (await api.get<{ allowed_labels: Vocabulary }>('/graph/schema/labels')).allowed_labels,
  setLabels: (v: Vocabulary) => api.put<unknown>('/graph/schema/labels', { allowed_labels: v }),
  semantic: async () =>
    (await api.get<{ allowed_semantic_labels: Vocabulary }>('/graph/schema/semantic-labels')).allowed_semantic_labels,
  setSemantic: (v: Vocabulary) => api.put<unknown>('/graph/schema/semantic-labels', { allowed_semantic_labels: v }),
};

export const schemaKeys = {
  versions: () => ['schema-versions'] as const,
  community: () => ['schema', 'community'] as const,
  labels: () => ['schema', 'labels'] as const,
  semantic: () => ['schema', 'semantic-labels'] as const,
};

export const schemaQueries = {
  versions: () => queryOptions({ queryKey: schemaKeys.versions(), queryFn: schema.versions }),
  community: () => queryOptions({ queryKey: schemaKeys.community(), queryFn: schema.community }),
  labels: () => queryOptions({ queryKey: schemaKeys.labels(), queryFn: schema.labels }),
  semantic: () => queryOptions({ queryKey: schemaKeys.semantic(), queryFn: schema.semantic }),
};

// A vocabulary as lines of "key: value, value" and back.
export function vocabularyText(v: Vocabulary | undefined): string {
  return Object.entries(v ?? {})
    .map(([k, vs]) => (vs.length ? `${k}: ${vs.join(', ')}` : k))
    .join('\n');
}

export function parseVocabulary(text: string): Vocabulary {
  const out: Vocabulary = {};
  for (const line of text.split('\n')) {
    const [k, ...rest] = line.split(':');
    const key = k.trim();
    if (!key) continue;
    out[key] = rest
      .join(':')
      .split(',')
      .map((s) => s.trim())
      .filter(Boolean);
  }
  return out;
}
