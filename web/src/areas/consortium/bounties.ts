// A consortium's bounties for detection content, typed, with their hooks:
// posting (the reward held in escrow), the list, submitting a detection
// (checked at once), its submissions and the poster's approval. A change
// reads the consortium's bounties again.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { api } from '@/lib/api';

export const ARTIFACT_TYPES = ['yara_rule', 'sigma_rule', 'ioc_list', 'report', 'network_signature'];

export interface ConsortiumBounty {
  id: string;
  created_at: string;
  title: string;
  description?: string;
  artifact_type: string;
  reward_amount?: number;
  escrow_nqx?: number;
  tlp?: string;
  status: string;
  deadline?: string;
  edges: { tenant?: { id: string; name: string }; creator?: { id: string; username?: string } };
  attribution?: { display: string; tenant_name: string; external: boolean };
}

export interface ConsortiumDetection {
  id: string;
  created_at: string;
  artifact_type: string;
  content: string;
  tlp?: string;
  score_syntax?: number;
  syntax_error?: string;
  status: string;
  edges: { author?: { id: string; username?: string; edges?: { tenant?: { id: string; name: string } } } };
  attribution?: { display: string; tenant_name: string; external: boolean };
}

export interface Verdict {
  id: string;
  artifact_type: string;
  status: string;
  score_syntax: number;
  syntax_error: string;
  tlp: string;
}

export interface Approval {
  detection_id: string;
  bounty_id: string;
  status: string;
  reward_nqx: number;
  note?: string;
}

export interface NewConsortiumBounty {
  title: string;
  description: string;
  artifact_type: string;
  reward_nqx: number;
  tlp: string;
  deadline: string;
}

const seg = encodeURIComponent;
const base = (c: string) => `/consortium/${seg(c)}/bounty/`;

export const consortiumBounties = {
  list: (c: string) => api.get<ConsortiumBounty[]>(base(c)),
  create: (c: string, b: NewConsortiumBounty) => api.post<ConsortiumBounty>(base(c), b),
  submit: (c: string, b: string, content: string) => api.post<Verdict>(`${base(c)}${seg(b)}/submit/`, { content }),
  submissions: (c: string, b: string) => api.get<ConsortiumDetection[]>(`${base(c)}${seg(b)}/submissions/`),
  approve: (c: string, b: string, d: string) => api.post<Approval>(`${base(c)}${seg(b)}/approve/${seg(d)}/`),
};

const keys = {
  all: (c: string) => ['consortium', c, 'bounties'] as const,
  submissions: (c: string, b: string) => ['consortium', c, 'bounties', b, 'submissions'] as const,
};

export function useConsortiumBounties(c: string) {
  return useQuery({ queryKey: keys.all(c), queryFn: () => consortiumBounties.list(c) });
}

export function useDetections(c: string, b: string) {
  return useQuery({ queryKey: keys.submissions(c, b), queryFn: () => consortiumBounties.submissions(c, b) });
}

function useChange<A, R>(c: string, fn: (a: A) => Promise<R>) {
  const qc = useQueryClient();
  return useMutation({ mutationFn: fn, onSettled: () => qc.invalidateQueries({ queryKey: keys.all(c) }) });
}

export const usePostConsortiumBounty = (c: string) =>
  useChange(c, (b: NewConsortiumBounty) => consortiumBounties.create(c, b));
export const useSubmitDetection = (c: string, b: string) =>
  useChange(c, (content: string) => consortiumBounties.submit(c, b, content));
export const useApproveDetection = (c: string, b: string) =>
  useChange(c, (d: string) => consortiumBounties.approve(c, b, d));
