// A consortium's activity feed, newest first: members joining and leaving,
// invitations sent and accepted, share requests submitted and decided.
import { Table, Text } from '@mantine/core';
import { RecordTable } from '@/components/RecordTable';
import { useActivity } from '../hooks';
import { when } from '../model';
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
  const feed = useActivity(id);
  return (
    <RecordTable
      rows={feed.data}
      error={feed.error}
      empty="Nothing has happened yet."
      testid="activity-table"
      head={['When', 'What', 'Who', 'Details']}
      keyOf={(e, i) => `${e.type}-${e.at}-${i}`}
      cells={(e) => (
        <>
          <Table.Td>{when(e.at)}</Table.Td>
          <Table.Td>{label(e)}</Table.Td>
          <Table.Td>{e.actor || '—'}</Table.Td>
          <Table.Td>
            <Text size="xs">{detail(e)}</Text>
          </Table.Td>
        </>
      )}
    />
  );
}
