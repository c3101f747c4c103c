// The marketplace's routes, typed: bounties with their price table and
// artifact, and submissions; with the keys of what the cache holds.
import { api, request } from '@/lib/api';

export interface Bounty {
  id: string;
  created_at: string;
  title: string;
  description?: string;
  status?: string;
  tlp?: string;
  visibility?: string;
  engine?: string;
  target_os?: string;
  reward_amount?: number;
  escrow_nqx_cents?: number;
  high_priority?: boolean;
  deadline: string;
  edges: { tenant?: { id: string; name: string }; creator?: { id: string; username?: string } };
  attribution?: { display: string; tenant_name: string; external: boolean };
}

export interface Submission {
  id: string;
  created_at: string;
  status?: string;
  submission: string;
  tlp?: string;
  quality_score?: number;
  rule_engine?: string;
  platform_fee_cents?: number;
  ci_status?: string;
  ci_commit_sha?: string;
  ci_path?: string;
  ci_summary?: CISummary;
  ci_polled_at?: string | null;
  svc_job_status?: string;
  payout_reference?: string;
  edges: { bounty?: Bounty; user?: { id: string; username?: string; payout_onboarding?: 'none' | 'started' | 'ready' } };
}

// The outcome of a YARA rule's CI run as the server stores it: the condensed
// check runs of its commit, or the error that ended the run.
export interface CISummary {
  overall_status: string;
  commit_sha?: string;
  commit_url?: string;
  completed_at?: string;
  error?: string;
  checks?: CICheck[] | null;
}

export interface CICheck {
  name: string;
  status: string;
  conclusion?: string;
  title?: string;
  summary?: string;
  html_url?: string;
  annotations?: {
    path: string;
    start_line: number;
    end_line: number;
    annotation_level: string;
    title?: string;
    message: string;
  }[];
}

export interface Listing<T> {
  rows: T[];
  total: number;
  limit: number;
  offset: number;
}

export interface Pricing {
  base_nqx_cents: number;
  tlp_multipliers: Record<string, number>;
  engine_multipliers: Record<string, number>;
  priority_multiplier: number;
}

export interface Artifact {
  object_key: string;
  password: string;
  size_bytes: number;
  original_filename?: string;
  content_type?: string;
  uploaded_at: string;
  download_url: string;
}

export interface NewBounty {
  title: string;
  description: string;
  tlp: string;
  engine: string;
  target_os: string;
  visibility: string;
  deadline: string;
  high_priority: boolean;
}

export const PAGE = 25;

export const bountyKeys = {
  all: ['bounties'] as const,
  list: (offset: number) => ['bounties', 'list', offset] as const,
  one: (id: string) => ['bounties', 'one', id] as const,
  submissions: (id: string) => ['bounties', 'submissions', id] as const,
  artifact: (id: string) => ['bounties', 'artifact', id] as const,
  mine: (offset: number) => ['bounties', 'mine', offset] as const,
  pricing: ['bounties', 'pricing'] as const,
};

export const bounties = {
  list: (offset: number) => api.get<Listing<Bounty>>('/bounty/', { limit: PAGE, offset }),
  one: (id: string) => api.get<Bounty>(`/bounty/${id}/`),
  pricing: () => api.get<Pricing>('/bounty/pricing/'),
  create: (b: NewBounty) => api.post<Bounty>('/bounty/', b),
  cancel: (id: string) => api.post<Bounty>(`/bounty/${id}/cancel/`),
  submissions: (id: string) => api.get<Submission[]>(`/bounty/${id}/submissions/`),
  artifact: (id: string) => api.get<Artifact>(`/bounty/${id}/artifact/`),
  upload: (id: string, file: File) => {
    const form = new FormData();
    form.set('file', file);
    return request<Artifact>(`/bounty/${id}/artifact/`, { method: 'POST', body: form });
  },
  mine: (offset: number) => api.get<Listing<Submission>>('/submission/', { limit: PAGE, offset }),
  submit: (bounty_id: string, submission: string, rule_engine: string) =>
    // The text is the rule as well, which the CI of a YARA rule commits.
    api.post<Submission>('/submission/', { bounty_id, submission, rule_text: submission, rule_engine }),
  accept: (id: string) => api.put<Submission>(`/submission/${id}/`, { status: 'accepted' }),
};

// The price the server will take, as it computes it: priority × ((base ×
// TLP) × engine), rounded half away from zero.
export function priceOf(p: Pricing, tlp: string, engine: string, high: boolean): number {
  const factor = (t: Record<string, number>, k: string) => (t[k.toLowerCase()] > 0 ? t[k.toLowerCase()] : 1);
  const priority = high && p.priority_multiplier > 0 ? p.priority_multiplier : 1;
  const product = priority * ((p.base_nqx_cents * factor(p.tlp_multipliers, tlp)) * factor(p.engine_multipliers, engine));
  return product < 0 ? 0 : Math.sign(product) * Math.round(Math.abs(product));
}

export function nqx(cents: number | undefined): string {
  return `${((cents ?? 0) / 100).toFixed(2)} NQX`;
}
