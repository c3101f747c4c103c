// Payout reconciliation: the transfers that succeeded while the bookkeeping
// after them failed. The number open, the rows (open or all, newest first) and
// their resolution by hand with a note. Platform administrators only; the
// alert mail links here.
import { Button, Code, Group, Loader, SegmentedControl, Stack, Table, Text, TextInput, Title } from '@mantine/core';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { AdminNav } from '@/areas/admin/components/AdminNav';
import { type DriftRow, cents } from '@/areas/billing/api';
import { useDriftRows, useOpenDrift, useResolve } from '@/areas/billing/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { RecordTable } from '@/components/RecordTable';
import { when } from '@/lib/format';

function Resolve({ row }: { row: DriftRow }) {
  const resolve = useResolve();
  const [note, setNote] = useState('');
  if (row.resolved_at) {
    return (
      <Text size="xs">
        resolved {when(row.resolved_at)}
        {row.resolved_by ? ` by ${row.resolved_by}` : ''}
      </Text>
    );
  }
  return (
    <Stack gap={4}>
      <Group gap="xs" align="end" wrap="nowrap">
        <TextInput size="xs" label="Note" value={note} onChange={(e) => setNote(e.currentTarget.value)} />
        <Button size="xs" loading={resolve.isPending} onClick={() => resolve.mutate({ id: row.id, note })}>
          Resolve
        </Button>
      </Group>
      <ErrorNote error={resolve.error} />
    </Stack>
  );
}

export default function ReconciliationPage() {
  const me = useRequireSession();
  const [status, setStatus] = useState('open');
  const open = useOpenDrift(!!me);
  const rows = useDriftRows(status, !!me);
  if (!me) return <Loader aria-label="Loading" />;
  return (
    <Stack>
      <Title order={1}>Payout reconciliation</Title>
      <AdminNav />
      <ErrorNote error={open.error} />
      {open.data && (
        <Text size="lg" data-testid="open-count">
          {open.data.open} open {open.data.open === 1 ? 'row' : 'rows'}
        </Text>
      )}
      <SegmentedControl
        aria-label="Rows shown"
        value={status}
        onChange={setStatus}
        data={[
          { value: 'open', label: 'Open' },
          { value: 'all', label: 'All' },
        ]}
        w={200}
      />
      <RecordTable
        rows={rows.data?.items}
        error={rows.error}
        empty={status === 'open' ? 'No open rows.' : 'No rows.'}
        testid="drift-rows"
        head={['Recorded', 'Transfer', 'Bounty', 'State', 'Debit', 'Retries', 'Detail', '']}
        keyOf={(r) => r.id}
        cells={(r) => (
          <>
            <Table.Td>{when(r.created_at)}</Table.Td>
            <Table.Td>
              <Code>{r.stripe_transfer_id}</Code>
            </Table.Td>
            <Table.Td>{r.bounty_id}</Table.Td>
            <Table.Td>{r.observed_state}</Table.Td>
            <Table.Td>{cents(r.expected_debit)} NQX</Table.Td>
            <Table.Td>
              {r.retry_count}
              {r.last_retry_error && (
                <Text size="xs" c="dimmed">
                  {r.last_retry_at}: {r.last_retry_error}
                </Text>
              )}
            </Table.Td>
            <Table.Td>
              <Text size="xs" style={{ whiteSpace: 'pre-wrap' }}>
                {r.error_detail ?? ''}
              </Text>
            </Table.Td>
            <Table.Td>
              <Resolve row={r} />
            </Table.Td>
          </>
        )}
      />
      {rows.data && <Text size="sm">{rows.data.total} shown</Text>}
    </Stack>
  );
}
