// The automation routes, typed: the actions with the sources they take, the
// caller's tracked runs and their dismissal; with the keys of what the cache holds.
import { queryOptions } from '@tanstack/react-query';
import { api } from '@/lib/api';

export interface ActionArg {
  kind: string;
  label: string;
  required: boolean;
}

export interface AutomationAction {
  name: string;
  label: string;
  scope: 'node' | 'subject';
  arg: ActionArg;
}

export interface AutomationRun {
  id: string;
  action: string;
  label: string;
  args?: string[];
  trigger: string;
  status: 'queued' | 'running' | 'succeeded' | 'failed';
  total_nodes: number;
  completed_nodes: number;
  failed_nodes: number;
  error_message?: string;
  query?: string;
  created_at: string;
  started_at?: string;
  finished_at?: string;
}

// The runs the list asks for: the server's most.
export const RUNS_LIMIT = 100;

const seg = encodeURIComponent;

export const automation = {
  actions: async () => (await api.get<{ actions: AutomationAction[] }>('/automation/actions/')).actions,
  sources: async (kind: 'enrich' | 'pull' | 'submit') =>
    (await api.get<{ sources: string[] | null }>(`/automation/${kind}-sources/`)).sources ?? [],
  runs: async () => (await api.get<{ runs: AutomationRun[] }>(`/automation/runs/?limit=${RUNS_LIMIT}`)).runs,
  dismiss: (id: string) => api.post<void>(`/automation/runs/${seg(id)}/dismiss/`),
  dismissAll: () => api.post<void>('/automation/runs/dismiss-all/'),
};

export const automationKeys = {
  actions: () => ['automation-actions'] as const,
  sources: (kind: string) => ['automation-sources', kind] as const,
  runs: () => ['automation-runs'] as const,
};

export const inFlight = (r: AutomationRun) => r.status === 'queued' || r.status === 'running';

export const automationQueries = {
  actions: () => queryOptions({ queryKey: automationKeys.actions(), queryFn: automation.actions, staleTime: 300_000 }),
  sources: (kind: 'enrich' | 'pull' | 'submit') =>
    queryOptions({ queryKey: automationKeys.sources(kind), queryFn: () => automation.sources(kind) }),
  // Asked again every 2 s while a run is queued or running.
  runs: () =>
    queryOptions({
      queryKey: automationKeys.runs(),
      queryFn: automation.runs,
      refetchInterval: (q) => (q.state.data?.some(inFlight) ? 2_000 : false),
    }),
};
