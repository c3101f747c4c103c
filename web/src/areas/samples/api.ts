// The sample routes, typed: the tenant's storage switch, a node's samples,
// uploads (with progress), pulls from the outside repositories, the archive's
// address and deletion; with the keys and query options of what the cache holds.
import { queryOptions } from '@tanstack/react-query';
import { api, upload } from '@/lib/api';

export interface Sample {
  id: string;
  node_id: string;
  sha256: string;
  size_bytes: number;
  content_type?: string;
  original_filename?: string;
  source: 'upload' | 'malwarebazaar' | 'triage';
  uploaded_at: string;
}

export interface NodeSamples {
  samples: Sample[];
  storage_enabled: boolean;
}

export const PULL_SOURCES = ['malwarebazaar', 'triage'] as const;
export type PullSource = (typeof PULL_SOURCES)[number];

// The password of every sample archive the server hands out (its header
// X-Sample-Zip-Password says the same).
export const SAMPLE_ZIP_PASSWORD = 'quarbilo';

// The file's bytes as standard base64.
async function base64Of(file: File): Promise<string> {
  const url = await new Promise<string>((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error ?? new Error('the file could not be read'));
    r.readAsDataURL(file);
  });
  return url.slice(url.indexOf(',') + 1);
}

export const samples = {
  storage: () => api.get<{ enabled: boolean }>('/samples/storage/'),
  setStorage: (enabled: boolean) => api.put<{ enabled: boolean }>('/samples/storage/', { enabled }),
  ofNode: (node: string) => api.get<NodeSamples>(`/graph/nodes/${encodeURIComponent(node)}/samples/`),
  upload: async (node: string, file: File, onProgress: (fraction: number) => void) => {
    const body = JSON.stringify({
      filename: file.name,
      content_type: file.type || undefined,
      data_base64: await base64Of(file),
    });
    return upload<Sample>(`/graph/nodes/${encodeURIComponent(node)}/samples/`, body, onProgress);
  },
  pull: (node: string, source: PullSource) =>
    api.post<Sample>(`/graph/nodes/${encodeURIComponent(node)}/samples/pull/`, { source }),
  remove: (id: string) => api.del<{ status: string }>(`/samples/${encodeURIComponent(id)}/`),
  // The archive is fetched by the browser itself, with the session's cookie.
  downloadURL: (id: string) => `/api/v1/samples/${encodeURIComponent(id)}/download/`,
};

export const sampleKeys = {
  storage: () => ['sample-storage'] as const,
  all: () => ['node-samples'] as const,
  ofNode: (node: string) => ['node-samples', node] as const,
};

export const sampleQueries = {
  storage: () => queryOptions({ queryKey: sampleKeys.storage(), queryFn: samples.storage }),
  ofNode: (node: string) => queryOptions({ queryKey: sampleKeys.ofNode(node), queryFn: () => samples.ofNode(node) }),
};
