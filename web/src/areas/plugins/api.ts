// The plug-in routes, typed: the built-in plug-ins, the tenant's own (listed,
// created, changed, deleted) and test runs; with the keys and query options of
// what the cache holds.
import { queryOptions } from '@tanstack/react-query';
import { api } from '@/lib/api';

export interface PluginView {
  id: string;
  name: string;
  kind: string;
  lang: 'lua' | 'wasm';
  entrypoint: string;
  supports: string[] | null;
  enabled: boolean;
  secret_configured: boolean;
  source: string;
  module_size: number;
  module_sha256?: string;
}

export interface BundledView {
  name: string;
  kind: string;
  lang: string;
  description: string;
  doc_slug: string;
  supports: string[];
  needs_secret: boolean;
  needs_endpoint: boolean;
  can_submit: boolean;
  source: string;
}

export interface CreateInput {
  name: string;
  lang: 'lua' | 'wasm';
  source?: string;
  module_base64?: string;
  entrypoint?: string;
  secret?: string;
  supports?: string[];
  enabled?: boolean;
}

// Every key optional: what is left out stays; a secret given empty clears it.
export interface UpdateInput {
  name?: string;
  source?: string;
  module_base64?: string;
  entrypoint?: string;
  secret?: string;
  supports?: string[];
  enabled?: boolean;
}

export interface TestInput {
  lang: string;
  source?: string;
  module_base64?: string;
  secret?: string;
  entrypoint?: string;
  value: string;
  kind: string;
}

export interface TestResult {
  ok: boolean;
  error?: string;
  output?: Record<string, unknown>;
}

// The indicator kinds a plug-in may serve.
export const KINDS = ['ip', 'domain', 'url', 'hash', 'cve', 'technique'];

export const plugins = {
  list: () => api.get<{ plugins: PluginView[] }>('/plugins/'),
  bundled: () => api.get<{ plugins: BundledView[] }>('/plugins/bundled/'),
  create: (b: CreateInput) => api.post<PluginView>('/plugins/', b),
  update: (id: string, b: UpdateInput) => api.put<PluginView>(`/plugins/${id}/`, b),
  remove: (id: string) => api.del<{ status: string }>(`/plugins/${id}/`),
  test: (b: TestInput) => api.post<TestResult>('/plugins/test/', b),
};

export const pluginKeys = {
  list: () => ['plugins'] as const,
  bundled: () => ['plugins-bundled'] as const,
};

export const pluginQueries = {
  list: () => queryOptions({ queryKey: pluginKeys.list(), queryFn: plugins.list }),
  bundled: () => queryOptions({ queryKey: pluginKeys.bundled(), queryFn: plugins.bundled, staleTime: Infinity }),
};

// A chosen .wasm file as the base64 text the routes take.
export async function fileToBase64(f: File): Promise<string> {
  const bytes = new Uint8Array(await f.arrayBuffer());
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}
