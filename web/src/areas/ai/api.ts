// The AI access routes, typed: skill runs (list, statistics, one run, cancel,
// confirm), the tenant's provider settings with their test, the skill
// catalog with its policies, and the ATT&CK classification; with the keys of
// what the cache holds.
import { queryOptions } from '@tanstack/react-query';
import { api } from '@/lib/api';

export interface RunRow {
  id: string;
  skill_name: string;
  skill_version: string;
  status: string;
  provider: string;
  created_at: string;
  latency_ms: number;
  prompt_tokens: number;
  output_tokens: number;
  total_tokens: number;
  usage_estimated: boolean;
  started_at?: string;
  finished_at?: string;
  error?: string;
}

export interface RunPage {
  rows: RunRow[];
  total: number;
  limit: number;
  offset: number;
}

export interface StatsWindow {
  runs: number;
  prompt_tokens: number;
  output_tokens: number;
  total_tokens: number;
}

export interface RunStats {
  window_24h: StatsWindow;
  window_7d: StatsWindow;
  window_30d: StatsWindow;
  by_provider_7d: { provider: string; runs: number; total_tokens: number }[];
}

// The toolkit's records, under their own field names.
export interface Run {
  ID: string;
  SkillName: string;
  SkillVersion: string;
  Status: string;
  Provider: string;
  Input: unknown;
  Output: unknown;
  Error: string;
  CreatedAt: string;
  LatencyMS: number;
  TotalTokens: number;
}

export interface RunStep {
  ID: string;
  Idx: number;
  ResolvedModel: string;
  PromptTokens: number;
  OutputTokens: number;
  LatencyMS: number;
  RetryIndex: number;
  Error: string;
}

export interface ToolCall {
  ID: string;
  StepIdx: number;
  ToolName: string;
  Input: unknown;
  Output: unknown;
  Error: string;
  LatencyMS: number;
}

export interface PendingWrite {
  kind: string;
  tool?: string;
  type_name?: string;
  label?: string;
  tlp?: string;
}

export interface RunDetail {
  run: Run;
  steps: RunStep[] | null;
  tool_calls: ToolCall[] | null;
  confirmed: boolean;
  graph_query: string;
  pending_writes: PendingWrite[] | null;
}

export interface IngestIndicator {
  type: string;
  value: string;
  context?: string;
  cluster?: string;
}

export interface IngestCluster {
  name: string;
  kind: string;
  description?: string;
  related_clusters?: string[];
}

export interface ConfirmBody {
  indicators?: IngestIndicator[];
  clusters?: IngestCluster[];
  evidence?: { tlp: string };
}

export interface ConfirmResult {
  created: { id: string; type_name: string; label: string }[] | null;
  skipped: { kind: string; value: string; reason: string }[] | null;
  edges: { id: string; type_name: string; from_id: string; to_id: string }[] | null;
  graph_query?: string;
}

export interface ProviderSettings {
  id: string;
  provider: string;
  api_key_set: boolean;
  base_url: string;
  model_map: Record<string, string>;
  last_test_at?: string;
  last_test_ok: boolean;
}

export interface ProviderTest {
  ok: boolean;
  latency_ms: number;
  model?: string;
}

export interface SkillRow {
  id: string;
  name: string;
  version: string;
  source: string;
  model_class?: string;
  description?: string;
  has_overlay: boolean;
  updated_at?: string;
}

export interface SkillDetail extends SkillRow {
  body_markdown: string;
  frontmatter_yaml: string;
}

export interface SkillPolicy {
  skill_name: string;
  auto_approve_writes: boolean;
}

export interface Proposal {
  technique_id: string;
  name: string;
  tactic?: string;
  confidence: number;
  evidence: string;
  rationale?: string;
}

export interface Applied {
  technique_id: string;
  technique_node_id: string;
  edge_id: string;
  technique_is_new: boolean;
}

export const PROVIDERS = ['anthropic', 'openai', 'google', 'nq'];
export const TERMINAL = ['done', 'blocked', 'cancelled'];

const seg = encodeURIComponent;

export const ai = {
  runs: (limit: number, offset: number) => api.get<RunPage>('/runs', { limit: String(limit), offset: String(offset) }),
  stats: () => api.get<RunStats>('/runs/stats'),
  run: (id: string) => api.get<RunDetail>(`/runs/${seg(id)}`),
  dispatch: (skill: string, input: unknown) => api.post<{ run_id: string }>(`/skills/${seg(skill)}/run`, input),
  cancel: (id: string) => api.post<{ cancelled: boolean; already_terminal: boolean }>(`/runs/${seg(id)}/cancel`),
  confirm: (id: string, body: ConfirmBody) => api.post<ConfirmResult>(`/runs/${seg(id)}/confirm`, body),
  provider: () => api.get<ProviderSettings>('/tenant/provider-config'),
  putProvider: (b: { provider: string; api_key: string; base_url: string }) =>
    api.put<ProviderSettings>('/tenant/provider-config', b),
  deleteProvider: () => api.del<void>('/tenant/provider-config'),
  testProvider: () => api.post<ProviderTest>('/tenant/provider-config/test'),
  skills: () => api.get<SkillRow[]>('/tenant/skills'),
  skill: (name: string) => api.get<SkillDetail>(`/tenant/skills/${seg(name)}`),
  putSkill: (name: string, b: { body_markdown?: string; whole_markdown?: string }) =>
    api.put<SkillDetail>(`/tenant/skills/${seg(name)}`, b),
  deleteSkill: (name: string) => api.del<void>(`/tenant/skills/${seg(name)}`),
  policy: (name: string) => api.get<SkillPolicy>(`/tenant/skills/${seg(name)}/policy`),
  putPolicy: (name: string, auto: boolean) =>
    api.put<SkillPolicy>(`/tenant/skills/${seg(name)}/policy`, { auto_approve_writes: auto }),
  classify: (text: string) => api.post<{ proposals: Proposal[]; attack_schema_active: boolean }>('/ttp/classify', { text }),
  apply: (b: { source_node_id: string; tlp: string; proposals: { technique_id: string; name: string; confidence: number }[] }) =>
    api.post<{ applied: Applied[] }>('/ttp/apply', b),
};

export const aiKeys = {
  runs: () => ['ai', 'runs'] as const,
  runPage: (limit: number, offset: number) => ['ai', 'runs', 'page', limit, offset] as const,
  stats: () => ['ai', 'runs', 'stats'] as const,
  run: (id: string) => ['ai', 'runs', 'one', id] as const,
  provider: () => ['ai', 'provider'] as const,
  skills: () => ['ai', 'skills'] as const,
  skill: (name: string) => ['ai', 'skills', 'one', name] as const,
  policy: (name: string) => ['ai', 'skills', 'policy', name] as const,
};

export const aiQueries = {
  runs: (limit: number, offset: number) =>
    queryOptions({ queryKey: aiKeys.runPage(limit, offset), queryFn: () => ai.runs(limit, offset) }),
  stats: () => queryOptions({ queryKey: aiKeys.stats(), queryFn: ai.stats }),
  run: (id: string) => queryOptions({ queryKey: aiKeys.run(id), queryFn: () => ai.run(id) }),
  provider: () => queryOptions({ queryKey: aiKeys.provider(), queryFn: ai.provider, retry: false }),
  skills: () => queryOptions({ queryKey: aiKeys.skills(), queryFn: ai.skills }),
  skill: (name: string) => queryOptions({ queryKey: aiKeys.skill(name), queryFn: () => ai.skill(name) }),
  policy: (name: string) => queryOptions({ queryKey: aiKeys.policy(name), queryFn: () => ai.policy(name) }),
};
