// The organisation's pending share requests, oldest first, for its consortium
// administrators to approve or reject (with a reason the requester sees);
// filtered and counted by the server. Lapsed requests are not listed.
import { Anchor, Badge, Button, Group, SegmentedControl, Stack, Table, Text, TextInput, Title } from '@mantine/core';
import Link from 'next/link';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { useDecide, useShareRequests, type ShareRequest } from '@/areas/insights/sharing';
import { ErrorNote } from '@/components/ErrorNote';
import { when } from '@/lib/format';

function Row({ r, decide }: { r: ShareRequest; decide: ReturnType<typeof useDecide> }) {
  const [reason, setReason] = useState('');
  return (
    <Table.Tr data-testid="share-request" data-id={r.id}>
      <Table.Td>
        <Anchor component={Link} href={`/insights/${r.insight_id}/`}>
          {r.insight_id}
        </Anchor>
      </Table.Td>
      <Table.Td>
        <Badge variant="light">{r.target}</Badge>
      </Table.Td>
      <Table.Td>{when(r.created_at)}</Table.Td>
      <Table.Td>{when(r.expires_at)}</Table.Td>
      <Table.Td>
        <Group gap="xs" wrap="nowrap">
          <Button size="xs" loading={decide.isPending} onClick={() => decide.mutate({ id: r.id, approve: true })}>
            Approve
          </Button>
          <TextInput size="xs" aria-label={`Reason for rejecting ${r.id}`} placeholder="Reason" value={reason} onChange={(e) => setReason(e.currentTarget.value)} />
          <Button size="xs" color="red.9" loading={decide.isPending} onClick={() => decide.mutate({ id: r.id, approve: false, reason })}>
            Reject
          </Button>
        </Group>
      </Table.Td>
    </Table.Tr>
  );
}

export default function ShareRequestsPage() {
  const me = useRequireSession();
  const [target, setTarget] = useState('');
  const list = useShareRequests(target, !!me);
  const decide = useDecide();
  if (!me) return null;
  const rows = list.data?.requests ?? [];
  return (
    <Stack maw={1200}>
      <Title order={1} size="h2">
        Share requests
      </Title>
      <Group>
        <SegmentedControl
          aria-label="Target"
          value={target}
          onChange={setTarget}
          data={[
            { value: '', label: 'All' },
            { value: 'export', label: 'Graphic downloads' },
            { value: 'ferv', label: 'Publications' },
          ]}
        />
        <Text size="sm" data-testid="request-count">
          {list.data ? `${list.data.count} waiting` : ''}
        </Text>
      </Group>
      <ErrorNote error={list.error ?? decide.error} />
      {list.data && rows.length === 0 && <Text size="sm">No request is waiting.</Text>}
      {rows.length > 0 && (
        <Table data-testid="share-requests">
          <Table.Thead>
            <Table.Tr>
              <Table.Th>Insight</Table.Th>
              <Table.Th>Target</Table.Th>
              <Table.Th>Asked</Table.Th>
              <Table.Th>Lapses</Table.Th>
              <Table.Th>Decision</Table.Th>
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {rows.map((r) => (
              <Row key={r.id} r={r} decide={decide} />
            ))}
          </Table.Tbody>
        </Table>
      )}
    </Stack>
  );
}
