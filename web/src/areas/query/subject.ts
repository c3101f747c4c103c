// Automation actions that act on an insight (linking to a cluster or a
// campaign, sharing with a consortium) have no insight to act on when the
// query route runs them over matched nodes. The console runs them through
// compose instead: the selection is run as a query, a new insight is made
// with the action applied to it, and the matched nodes are linked to it.
import { api } from '@/lib/api';
import { TLP_LEVELS } from '@/lib/graph';
import { insights } from '@/areas/insights/api';
import type { ComposeAnswer } from '@/areas/insights/consortium';
import { nqql, type QueryAnswer } from './api';
import type { Statement } from './statement';

// As for the query route: more matches than this need a confirmation.
export const CONFIRM_ABOVE = 50;

export interface SubjectRun {
  statement: Statement;
  text: string; // the statement as written, kept as the insight's query
  label: string; // the action's display name
  params: Record<string, unknown>;
  confirm: boolean;
}

export async function runOnSubject({ statement, text, label, params, confirm }: SubjectRun): Promise<QueryAnswer> {
  const { action, args, selection } = statement;
  const matched = await nqql.run({ query: selection, params });
  const base = { action, args, match_count: matched.nodes.length };
  if (matched.nodes.length === 0) return { ...matched, automation: { ...base, executed: false, message: 'no matching nodes' } };
  if (matched.nodes.length > CONFIRM_ABOVE && !confirm) {
    return { ...matched, automation: { ...base, requires_confirmation: true, threshold: CONFIRM_ABOVE } };
  }
  const title = `${label} ${args.join(' ')}: ${selection}`.slice(0, 200);
  const report = `${label} ${args.join(' ')}, run from the query console over the ${matched.nodes.length} nodes that this statement matched:\n\n${text}`;
  // The insight is marked as strictly as the strictest node it holds.
  const tlp = TLP_LEVELS[Math.max(0, ...matched.nodes.map((n) => TLP_LEVELS.indexOf((n.tlp ?? 'white') as (typeof TLP_LEVELS)[number])))];
  const insight = { title, report, query: text, tlp };
  const made = await api.post<ComposeAnswer>('/insight/compose/', { insight, nodes: [], actions: [{ action, args }] });
  const outcome = made.actions[0];
  const madeOne = { insight_id: made.insight.id, insight_title: made.insight.title };
  if (outcome?.status !== 'applied') {
    return { ...matched, automation: { ...base, executed: false, ...madeOne, error: outcome?.error ?? 'the action did not run' } };
  }
  // A few links at a time; one that fails is counted, the others go on.
  const ids = matched.nodes.map((n) => n.id);
  let failed = 0;
  for (let i = 0; i < ids.length; i += 4) {
    const done = await Promise.allSettled(ids.slice(i, i + 4).map((id) => insights.link(made.insight.id, id)));
    failed += done.filter((d) => d.status === 'rejected').length;
  }
  return { ...matched, automation: { ...base, executed: true, ...madeOne, linked: ids.length - failed, ...(failed ? { failed } : {}) } };
}
