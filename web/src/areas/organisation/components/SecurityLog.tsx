// The tenant's security log, newest first, filtered by severity and event type
// and read a page at a time from the server. The server reads it to
// organisation administrators only; anyone else sees its refusal.
import { Badge, Group, NativeSelect, Pagination, Table, Text, TextInput } from '@mantine/core';
import { useState } from 'react';
import { RecordTable } from '@/components/RecordTable';
import { Section } from '@/components/Section';
import { LOG_PAGE, type LogFilter } from '../api';
import { useSecurityLog } from '../hooks';
import { when } from '@/lib/format';

const SEVERITIES = [
  { value: '', label: 'Any severity' },
  { value: 'info', label: 'Info' },
  { value: 'warn', label: 'Warning' },
  { value: 'critical', label: 'Critical' },
];
const SEVERITY_COLOUR: Record<string, string> = { info: 'gray.7', warn: 'orange.9', critical: 'red.9' };

export function SecurityLog() {
  const [f, setF] = useState<LogFilter>({ severity: '', event_type: '', page: 1 });
  const [typed, setTyped] = useState('');
  const log = useSecurityLog(f);
  const total = log.data?.total ?? 0;
  const pages = Math.max(1, Math.ceil(total / LOG_PAGE));
  return (
    <Section title="Security log">
      <Group align="end">
        <NativeSelect label="Severity" value={f.severity} data={SEVERITIES} onChange={(e) => setF({ ...f, severity: e.currentTarget.value, page: 1 })} />
        <form
          onSubmit={(e) => {
            e.preventDefault();
            setF({ ...f, event_type: typed.trim(), page: 1 });
          }}
        >
          <TextInput label="Event type" placeholder="login_failure" value={typed} onChange={(e) => setTyped(e.currentTarget.value)} onBlur={() => setF({ ...f, event_type: typed.trim(), page: 1 })} />
        </form>
        {log.data && (
          <Text size="sm" data-testid="log-total">
            {total} {total === 1 ? 'event' : 'events'}
          </Text>
        )}
      </Group>
      {log.isLoading && <Text c="dimmed">Loading the log…</Text>}
      <RecordTable
        rows={log.data?.events}
        error={log.error}
        empty="No event matches these filters."
        testid="security-log"
        head={['When', 'Event', 'Severity', 'Outcome', 'Who', 'Request']}
        keyOf={(e) => e.id}
        cells={(e) => (
          <>
            <Table.Td>{when(e.created_at)}</Table.Td>
            <Table.Td>{e.event_type}</Table.Td>
            <Table.Td>
              <Badge color={SEVERITY_COLOUR[e.severity] ?? 'gray.7'}>{e.severity}</Badge>
            </Table.Td>
            <Table.Td>{e.outcome}</Table.Td>
            <Table.Td>
              {e.actor_email ?? ''} <Text span size="xs" c="dimmed">{e.actor_ip}</Text>
            </Table.Td>
            <Table.Td>
              <Text size="xs">
                {e.request_method} {e.request_path}
              </Text>
            </Table.Td>
          </>
        )}
      />
      {pages > 1 && <Pagination total={pages} value={f.page} onChange={(page) => setF({ ...f, page })} aria-label="Pages of the log" />}
    </Section>
  );
}
