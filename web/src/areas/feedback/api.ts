// The feedback routes, typed: a user's own reports (submit, the own list, the
// server's recent errors to attach) and the platform administrator's inbox
// (the filtered list a page at a time, one report, its status, filing it as
// an issue); with the keys and query options of what the cache holds. Path
// segments from the page are encoded here.
import { keepPreviousData, queryOptions } from '@tanstack/react-query';
import { api } from '@/lib/api';

const seg = encodeURIComponent;

export const FEEDBACK_TYPES = [
  { value: 'bug', label: 'Bug' },
  { value: 'feature', label: 'Feature request' },
  { value: 'general', label: 'General' },
];
export const FEEDBACK_STATUSES = ['open', 'reviewed', 'closed'];

export interface NewReport {
  feedback_type: string;
  message: string;
  screenshot?: string;
  user_agent?: string;
  console_logs?: string;
  error_log?: string;
}

export interface OwnReport {
  id: string;
  feedback_type: string;
  message: string;
  status: string;
  has_screenshot: boolean;
  created_at: string;
}

export interface ErrorEntry {
  timestamp: string;
  level: string;
  message: string;
  caller?: string;
}

export interface Submitter {
  id: string;
  email: string;
  username: string;
  first_name: string;
  last_name: string;
}

export interface InboxItem {
  id: string;
  feedback_type: string;
  message: string;
  status: string;
  has_screenshot: boolean;
  has_error_log: boolean;
  user_agent: string;
  console_logs: string;
  created_at: string;
  user?: Submitter;
  source_tenant_id?: string;
  source_public_url?: string;
  external_source?: string;
  external_id?: string;
  external_url?: string;
}

export interface InboxPage {
  total: number;
  page: number;
  page_size: number;
  items: InboxItem[];
}

export interface Report {
  id: string;
  feedback_type: string;
  message: string;
  status: string;
  user_agent: string;
  console_logs: string;
  error_log: string;
  created_at: string;
  source_tenant_id: string;
  source_public_url: string;
  external_source: string;
  external_id: string;
  external_url: string;
  screenshot?: string;
  user?: Submitter;
}

export interface FiledIssue {
  issue_url: string;
  issue_number: number;
  issue_title?: string;
  status?: string;
  warning?: string;
}

export interface InboxFilter {
  type: string;
  status: string;
}

export const feedback = {
  submit: (r: NewReport) => api.post<{ id: string; message: string }>('/feedback/', r),
  mine: () => api.get<OwnReport[]>('/feedback/mine'),
  recentErrors: () => api.get<{ window_seconds: number; entries: ErrorEntry[] }>('/feedback/recent-errors/', { seconds: 600 }),
  inbox: (page: number, f: InboxFilter) =>
    api.get<InboxPage>('/admin/feedback/', { page, ...(f.type ? { type: f.type } : {}), ...(f.status ? { status: f.status } : {}) }),
  report: (id: string) => api.get<Report>(`/admin/feedback/${seg(id)}/`),
  setStatus: (id: string, status: string) => api.patch<{ id: string; status: string }>(`/admin/feedback/${seg(id)}/status/`, { status }),
  fileIssue: (id: string, title: string) =>
    api.post<FiledIssue>(`/admin/feedback/${seg(id)}/file-issue/`, title.trim() ? { title } : undefined),
};

export const feedbackKeys = {
  mine: () => ['feedback', 'mine'] as const,
  inbox: () => ['feedback', 'inbox'] as const,
  inboxPage: (page: number, f: InboxFilter) => ['feedback', 'inbox', page, f.type, f.status] as const,
  report: (id: string) => ['feedback', 'inbox', 'report', id] as const,
};

export const feedbackQueries = {
  mine: () => queryOptions({ queryKey: feedbackKeys.mine(), queryFn: feedback.mine }),
  inbox: (page: number, f: InboxFilter) =>
    queryOptions({ queryKey: feedbackKeys.inboxPage(page, f), queryFn: () => feedback.inbox(page, f), placeholderData: keepPreviousData }),
  report: (id: string) => queryOptions({ queryKey: feedbackKeys.report(id), queryFn: () => feedback.report(id) }),
};
