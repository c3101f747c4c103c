// The feedback reads and changes as hooks. A new report reads the own list
// again; a status change or a filed issue reads the inbox (and the report)
// again.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { feedback, feedbackKeys, feedbackQueries, type InboxFilter, type NewReport } from './api';

export const useOwnReports = (enabled: boolean) => useQuery({ ...feedbackQueries.mine(), enabled });
export const useInbox = (page: number, f: InboxFilter, enabled: boolean) => useQuery({ ...feedbackQueries.inbox(page, f), enabled });
export const useReport = (id: string | null) => useQuery({ ...feedbackQueries.report(id ?? ''), enabled: !!id });

export function useSubmitReport() {
  const qc = useQueryClient();
  return useMutation({
    // The server's recent errors go along when it lets the caller read them.
    mutationFn: async ({ report, attachErrors }: { report: NewReport; attachErrors: boolean }) => {
      let error_log = '';
      if (attachErrors) {
        try {
          const recent = await feedback.recentErrors();
          error_log = recent.entries.map((e) => `${e.timestamp} ${e.level} ${e.message}${e.caller ? ` (${e.caller})` : ''}`).join('\n');
        } catch {
          error_log = '';
        }
      }
      return feedback.submit({ ...report, ...(error_log ? { error_log } : {}) });
    },
    onSuccess: () => void qc.invalidateQueries({ queryKey: feedbackKeys.mine() }),
  });
}

export function useSetReportStatus() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ id, status }: { id: string; status: string }) => feedback.setStatus(id, status),
    onSettled: () => void qc.invalidateQueries({ queryKey: feedbackKeys.inbox() }),
  });
}

export function useFileIssue() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ id, title }: { id: string; title: string }) => feedback.fileIssue(id, title),
    onSettled: () => void qc.invalidateQueries({ queryKey: feedbackKeys.inbox() }),
  });
}
