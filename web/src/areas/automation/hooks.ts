import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { automation, automationKeys, automationQueries } from '@/areas/automation/api';

export const useAutomationActions = () => useQuery(automationQueries.actions());
export const useAutomationSources = (kind: 'enrich' | 'pull' | 'submit', enabled = true) =>
  useQuery({ ...automationQueries.sources(kind), enabled });
export const useAutomationRuns = () => useQuery(automationQueries.runs());

function useRunsChange<V>(mutationFn: (v: V) => Promise<void>) {
  const qc = useQueryClient();
  return useMutation({ mutationFn, onSuccess: () => qc.invalidateQueries({ queryKey: automationKeys.runs() }) });
}

export const useDismissRun = () => useRunsChange((id: string) => automation.dismiss(id));
export const useDismissAllRuns = () => useRunsChange(() => automation.dismissAll());
