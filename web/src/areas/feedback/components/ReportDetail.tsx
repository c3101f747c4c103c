// One report of the administrator's inbox in full: the submitter, the
// screenshot, the browser's console and the server's error log, its status,
// and filing it as a Forgejo issue with the link that comes back.
import { Anchor, Button, Code, Group, Image, Loader, Select, Stack, Text, TextInput, Title } from '@mantine/core';
import { useState } from 'react';
import { FEEDBACK_STATUSES } from '@/areas/feedback/api';
import { useFileIssue, useReport, useSetReportStatus } from '@/areas/feedback/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { lastError } from '@/lib/mutations';
import { when } from '@/lib/format';

export function ReportDetail({ id }: { id: string }) {
  const report = useReport(id);
  const status = useSetReportStatus();
  const filing = useFileIssue();
  const [title, setTitle] = useState('');
  const error = lastError(status, filing);
  if (report.isPending) return <Loader aria-label="Loading report" />;
  if (report.error || !report.data) return <ErrorNote error={report.error} />;
  const r = report.data;
  const who = r.user ? `${`${r.user.first_name} ${r.user.last_name}`.trim() || r.user.username} (${r.user.email})` : '';
  return (
    <Stack data-testid="report-detail">
      <Title order={3}>{r.feedback_type}</Title>
      <Text style={{ whiteSpace: 'pre-wrap' }} data-testid="report-message">
        {r.message}
      </Text>
      {who && <Text size="sm">From {who}</Text>}
      {r.source_public_url && <Text size="sm">Forwarded by {r.source_public_url}</Text>}
      {r.external_url && (
        <Anchor href={r.external_url} target="_blank" rel="noreferrer" size="sm">
          {r.external_source || 'external'} {r.external_id}
        </Anchor>
      )}
      <Text size="sm">Sent {when(r.created_at)}</Text>
      {r.user_agent && <Text size="xs">User agent: {r.user_agent}</Text>}
      {r.screenshot && <Image src={r.screenshot} alt="Screenshot" maw={640} mah={480} w="auto" fit="contain" data-testid="report-screenshot" />}
      {r.console_logs && (
        <>
          <Text fw={600} size="sm">Console log</Text>
          <Code block data-testid="report-console">{r.console_logs}</Code>
        </>
      )}
      {r.error_log.trim() && (
        <>
          <Text fw={600} size="sm">Server error log</Text>
          <Code block data-testid="report-errors">{r.error_log}</Code>
        </>
      )}
      <ErrorNote error={error} />
      <Group align="end">
        <Select
          label="Report status"
          data={FEEDBACK_STATUSES}
          value={r.status}
          allowDeselect={false}
          onChange={(v) => v && status.mutate({ id: r.id, status: v })}
          disabled={status.isPending}
          data-testid="report-status"
        />
        <TextInput label="Issue title (optional)" value={title} onChange={(e) => setTitle(e.currentTarget.value)} />
        <Button loading={filing.isPending} onClick={() => filing.mutate({ id: r.id, title })}>
          File issue
        </Button>
      </Group>
      {filing.data && (
        <Text size="sm" role="status" data-testid="issue-link">
          Filed as{' '}
          <Anchor href={filing.data.issue_url} target="_blank" rel="noreferrer">
            #{filing.data.issue_number}
          </Anchor>
          {filing.data.warning ? ` (${filing.data.warning})` : ''}
        </Text>
      )}
    </Stack>
  );
}
