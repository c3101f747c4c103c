// The platform administrator's community schema routes, typed: the rows of
// every origin, their create, edit and delete, publishing and unpublishing
// (with the catalog distribution's outcome), and seeding the built-in templates;
// with the keys and query options of what the cache holds.
import { queryOptions } from '@tanstack/react-query';
import { api } from '@/lib/api';

export interface CommunitySchema {
  id: string;
  created_at: string;
  updated_at: string;
  name: string;
  description?: string;
  type_definitions?: Record<string, unknown>;
  published?: boolean;
  origin: 'local' | 'zell';
  catalog_id?: string;
  catalog_revision?: number;
  edges?: { created_by?: { id: string; email?: string } };
}

// A publish or unpublish answer: the stored row and what became of sending it
// to the broker's catalog.
export interface Distribution extends CommunitySchema {
  distributed: boolean;
  distribution_error?: string;
}

export interface SeedResult {
  created: string[] | null;
  skipped: string[] | null;
  published: false;
}

export interface SchemaInput {
  name: string;
  description: string;
  type_definitions?: Record<string, unknown>;
}

const BASE = '/admin/graph/schemas/';

export const communitySchemas = {
  list: () => api.get<CommunitySchema[]>(BASE),
  create: (input: SchemaInput) => api.post<CommunitySchema>(BASE, input),
  update: (id: string, input: SchemaInput) => api.put<CommunitySchema>(`${BASE}${id}/`, input),
  remove: (id: string) => api.del<void>(`${BASE}${id}/`),
  setPublished: (id: string, published: boolean) =>
    api.post<Distribution>(`${BASE}${id}/${published ? 'publish' : 'unpublish'}/`),
  seed: () => api.post<SeedResult>(`${BASE}seed-community/`),
};

export const communityKeys = {
  list: () => ['community-schemas'] as const,
};

export const communityQueries = {
  list: () => queryOptions({ queryKey: communityKeys.list(), queryFn: communitySchemas.list }),
};

// What a publish or unpublish did, in one line: "published; distributed",
// "unpublished; not distributed: <why>".
export function distributionText(d: Distribution): string {
  const state = d.published ? 'published' : 'unpublished';
  if (d.distributed) return `${state}; distributed`;
  return d.distribution_error ? `${state}; not distributed: ${d.distribution_error}` : `${state}; not distributed`;
}

// The type definitions text of the form as the routes take it: empty means
// none given; anything else must be a JSON object.
export function parseDefinitions(text: string): Record<string, unknown> | undefined {
  if (!text.trim()) return undefined;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch (e) {
    throw new Error(`type definitions are not valid JSON: ${e instanceof Error ? e.message : String(e)}`);
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) throw new Error('type definitions must be a JSON object');
  return v as Record<string, unknown>;
}
