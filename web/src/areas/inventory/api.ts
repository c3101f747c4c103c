// The inventory and vulnerability routes, typed: the four imports (a JSON
// list, a .nessus file with its upload's progress, pulls from a Nessus server
// and from Intune) and the NVD sync, the linking of reported CVEs and the
// matching; with the graph reads the pages show them through.
import { api, upload } from '@/lib/api';
import type { GraphNode, Neighbors } from '@/lib/types';

export interface ImportResult {
  systems_created: number;
  systems_updated?: number;
  products_created?: number;
  products_reused?: number;
  edges_created?: number;
  edges_existing?: number;
  warnings?: string[];
}

export interface SyncResult {
  source: string;
  records_fetched: number;
  created: number;
  updated: number;
  schema_activated: boolean;
  warnings: string[] | null;
}

export interface LinkResult {
  systems_scanned: number;
  distinct_cves: number;
  vulns_created: number;
  edges_created: number;
  edges_existing: number;
  warnings?: string[];
}

export interface MatchResult {
  products_indexed: number;
  records_checked: number;
  matches_found: number;
  edges_created: number;
  edges_existing: number;
  vulns_created: number;
  notified: number;
  truncated?: boolean;
  warnings?: string[];
}

export interface NessusPull {
  url: string;
  access_key: string;
  secret_key: string;
  scan_id: number;
  insecure: boolean;
}
export interface IntunePull {
  tenant_id: string;
  client_id: string;
  client_secret: string;
}
export interface FetchOptions {
  api_key?: string;
  since_hours?: number;
  skip_kev?: boolean;
}

// One vulnerability a system is exposed to, and how it was found.
export interface Exposure {
  vuln: GraphNode;
  via: string; // "reported" or the product's name
  basis: string;
  confidence: string;
}

export const inventory = {
  importJSON: (text: string) => api.post<ImportResult>('/inventory/import', JSON.parse(text)),
  importNessus: (file: File, onProgress: (f: number) => void) => upload<ImportResult>('/inventory/import/nessus', file, onProgress),
  pullNessus: (body: NessusPull) => api.post<ImportResult>('/inventory/import/nessus/pull', body),
  pullIntune: (body: IntunePull) => api.post<ImportResult>('/inventory/import/intune', body),
  sync: (body: FetchOptions) => api.post<SyncResult>('/vulnfeed/sync', body),
  link: (body: { enrich: boolean; api_key?: string }) => api.post<LinkResult>('/vulnfeed/link', body),
  match: (body: FetchOptions) => api.post<MatchResult>('/vulnfeed/match', body),
  // A system's vulnerabilities: those it reported ("exposes") and those of
  // the software it runs ("affected_by").
  exposures: async (system: string): Promise<Exposure[]> => {
    const own = await api.get<Neighbors>(`/graph/nodes/${system}/neighbors`);
    const out: Exposure[] = [];
    for (const n of own.inbound) {
      if (n.edge.type_name === 'exposes' && n.node) out.push({ vuln: n.node, via: 'reported', basis: 'reported', confidence: n.edge.confidence ?? '' });
    }
    const products = own.outbound.filter((n) => n.edge.type_name === 'runs_software' && n.node).map((n) => n.node as GraphNode);
    const theirs = await Promise.all(products.map((p) => api.get<Neighbors>(`/graph/nodes/${p.id}/neighbors`)));
    theirs.forEach((nb, i) => {
      for (const n of nb.outbound) {
        if (n.edge.type_name !== 'affected_by' || !n.node) continue;
        const props = (n.edge.properties ?? {}) as Record<string, unknown>;
        out.push({
          vuln: n.node,
          via: String(products[i].properties?.name ?? ''),
          basis: String(props.match_basis ?? ''),
          confidence: n.edge.confidence ?? '',
        });
      }
    });
    // Known exploited first, then by severity.
    const rank = (e: Exposure) =>
      (e.vuln.properties?.kev_listed ? 10 : 0) + (['none', 'low', 'medium', 'high', 'critical'].indexOf(String(e.vuln.properties?.severity ?? '')) + 1);
    return out.sort((a, b) => rank(b) - rank(a));
  },
};

export const inventoryKeys = {
  exposures: (system: string) => ['inventory', 'exposures', system] as const,
};
