// What the organisation has sent to the consortium's members, newest first:
// shares still in their undo window, envelopes waiting (with their attempts
// and last error), delivered or given up, the ledger records, the notices of
// approved invitations, retractions, key rotations and schema publications,
// and what went to the broker: invitation registrations and directory rows.
import { Group, Table, Text } from '@mantine/core';
import { RecordTable } from '@/components/RecordTable';
import type { Delivery } from '../api';
import { useDeliveries } from '../hooks';
import { when } from '../model';

const COLOR: Record<Delivery['state'], string> = { staged: 'indigo.7', waiting: 'yellow.9', delivered: 'green.8', failed: 'red.8' };

const WHAT: Record<Delivery['kind'], string> = {
  share: 'node share',
  ledger: 'node share',
  member_approved: 'admission notice',
  retraction: 'retraction',
  key_rotation: 'key rotation',
  schema_published: 'schema publication',
  invite_registration: 'invitation registration',
  directory_publish: 'directory row',
  directory_unpublish: 'directory withdrawal',
};

function to(d: Delivery): string {
  if (d.kind === 'ledger') return 'the consortium ledger';
  if (d.kind === 'member_approved') return `${d.recipient_tenant_id} (notice of its admission)`;
  if (d.kind === 'invite_registration' || d.kind === 'directory_publish' || d.kind === 'directory_unpublish') return 'the broker';
  return d.recipient_tenant_id || 'every other member (after the undo window)';
}

export function Deliveries({ id }: { id: string }) {
  const list = useDeliveries(id);
  const counts = list.data?.counts;
  return (
    <>
      {counts && (
        <Group gap="xs" data-testid="delivery-counts">
          <Text size="sm">{counts.waiting} waiting</Text>
          <Text size="sm">· {counts.delivered} delivered</Text>
          <Text size="sm">· {counts.failed} failed</Text>
        </Group>
      )}
      <RecordTable
        rows={list.data?.deliveries}
        error={list.error}
        empty="Nothing has been sent to this consortium yet."
        testid="deliveries-table"
        head={['Sent', 'What', 'Subject', 'To', 'State', 'Attempts', 'Last error']}
        keyOf={(d) => d.id}
        cells={(d) => (
          <>
            <Table.Td>{when(d.created_at)}</Table.Td>
            <Table.Td>
              <Text size="sm">{WHAT[d.kind]}</Text>
            </Table.Td>
            <Table.Td>
              <Text size="xs">{d.node_id || '—'}</Text>
            </Table.Td>
            <Table.Td>
              <Text size="xs">{to(d)}</Text>
            </Table.Td>
            <Table.Td>
              <Text size="sm" fw={600} c={COLOR[d.state]}>
                {d.state}
              </Text>
              {d.delivered_at && <Text size="xs">{when(d.delivered_at)}</Text>}
            </Table.Td>
            <Table.Td>{d.attempts}</Table.Td>
            <Table.Td>
              <Text size="xs">{d.last_error || '—'}</Text>
            </Table.Td>
          </>
        )}
      />
    </>
  );
}
