// A consortium's activity feed, newest first: members joining and leaving,
// invitations sent and accepted, share requests submitted and decided.
import { Alert, Table, Text } from '@mantine/core';
import { useQuery } from '@tanstack/react-query';
import { ErrorNote } from '@/components/ErrorNote';
import { consortia, when } from '@/lib/consortium';
import type { ActivityEntry } from '@/lib/types';

const LABELS: Record<string, string> = {
  member_joined: 'Member joined',
  member_left: 'Member left',
  invite_sent: 'Invitation sent',
  invite_accepted: 'Invitation accepted',
  share_submitted: 'Share requested',
};

export function label(e: ActivityEntry): string {
  if (LABELS[e.type]) return LABELS[e.type];
  if (e.type.startsWith('share_')) return `Share ${e.type.slice('share_'.length)}`;
  return e.type;
}

function detail(e: ActivityEntry): string {
  if (!e.details) return '';
  return Object.entries(e.details)
    .filter(([, v]) => v !== '' && v !== null && v !== undefined)
    .map(([k, v]) => `${k.replace(/_/g, ' ')}: ${String(v)}`)
    .join(' · ');
}

export function ConsortiumActivity({ id }: { id: string }) {
  const feed = useQuery({ queryKey: ['consortium-activity', id], queryFn: () => consortia.activity(id) });
  return (
    <>
      <ErrorNote error={feed.error} />
      {feed.data && feed.data.length === 0 && <Alert color="gray">Nothing has happened yet.</Alert>}
      {!!feed.data?.length && (
        <Table striped data-testid="activity-table">
          <Table.Thead>
            <Table.Tr>
              <Table.Th>When</Table.Th>
              <Table.Th>What</Table.Th>
              <Table.Th>Who</Table.Th>
              <Table.Th>Details</Table.Th>
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {feed.data.map((e, i) => (
              <Table.Tr key={`${e.type}-${e.at}-${i}`}>
                <Table.Td>{when(e.at)}</Table.Td>
                <Table.Td>{label(e)}</Table.Td>
                <Table.Td>{e.actor || '—'}</Table.Td>
                <Table.Td>
                  <Text size="xs">{detail(e)}</Text>
                </Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      )}
    </>
  );
}
