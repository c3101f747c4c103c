// The AI access as hooks; each change reads again what it touched.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { ai, aiKeys, aiQueries, TERMINAL, type ConfirmBody } from './api';

export const useRuns = (limit: number, offset: number) => useQuery(aiQueries.runs(limit, offset));
export const useRunStats = (enabled: boolean) => useQuery({ ...aiQueries.stats(), enabled });
export const useRun = (id: string, enabled: boolean) => useQuery({ ...aiQueries.run(id), enabled });
export const useProviderSettings = () => useQuery(aiQueries.provider());
export const useSkills = () => useQuery(aiQueries.skills());
export const useSkill = (name: string) => useQuery({ ...aiQueries.skill(name), enabled: !!name });
export const useSkillPolicy = (name: string) => useQuery({ ...aiQueries.policy(name), enabled: !!name });

// The run's live events while it is not over: each event reads the run again;
// the stream is closed once the run ends (the server ends it too).
export function useRunEvents(id: string, status: string | undefined) {
  const qc = useQueryClient();
  const [events, setEvents] = useState<{ kind: string; step?: number }[]>([]);
  const live = !!id && !!status && !TERMINAL.includes(status);
  useEffect(() => {
    if (!live) return;
    const source = new EventSource(`/api/v1/runs/${encodeURIComponent(id)}/events`, { withCredentials: true });
    const seen = (kind: string) => (e: MessageEvent) => {
      let step: number | undefined;
      try {
        step = (JSON.parse(e.data as string) as { step_idx?: number }).step_idx;
      } catch {
        step = undefined;
      }
      setEvents((list) => [...list, { kind, step }]);
      void qc.invalidateQueries({ queryKey: aiKeys.run(id) });
      if (kind === 'run_finished' || kind === 'run_failed') source.close();
    };
    for (const k of ['run_started', 'step_started', 'tool_call', 'tool_result', 'step_finished', 'verifier_failed', 'retry_started', 'run_finished', 'run_failed']) {
      source.addEventListener(k, seen(k));
    }
    return () => source.close();
  }, [id, live, qc]);
  return events;
}

function useChange<T, V>(mutationFn: (v: V) => Promise<T>, keys: readonly (readonly unknown[])[]) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn,
    onSuccess: () => Promise.all(keys.map((queryKey) => qc.invalidateQueries({ queryKey }))),
  });
}

export const useCancelRun = (id: string) => useChange(() => ai.cancel(id), [aiKeys.run(id), aiKeys.runs()]);
export const useConfirmRun = (id: string) => useChange((b: ConfirmBody) => ai.confirm(id, b), [aiKeys.run(id)]);
export const usePutProvider = () =>
  useChange((b: { provider: string; api_key: string; base_url: string }) => ai.putProvider(b), [aiKeys.provider()]);
export const useDeleteProvider = () => useChange(() => ai.deleteProvider(), [aiKeys.provider()]);
export const useTestProvider = () => useChange(() => ai.testProvider(), [aiKeys.provider()]);
export const usePutSkill = (name: string) =>
  useChange((b: { body_markdown?: string; whole_markdown?: string }) => ai.putSkill(name, b), [aiKeys.skills()]);
export const useDeleteSkill = () => useChange((name: string) => ai.deleteSkill(name), [aiKeys.skills()]);
export const usePutPolicy = (name: string) => useChange((auto: boolean) => ai.putPolicy(name, auto), [aiKeys.policy(name)]);
export const useClassify = () => useMutation({ mutationFn: (text: string) => ai.classify(text) });
export const useApplyTechniques = () =>
  useChange(
    (b: { source_node_id: string; tlp: string; proposals: { technique_id: string; name: string; confidence: number }[] }) => ai.apply(b),
    [['graph']],
  );
