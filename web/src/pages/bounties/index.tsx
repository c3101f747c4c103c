// The bounty board: the bounties the user's view admits, paged on the server,
// and the user's own submissions.
import { Anchor, Badge, Button, Group, Pagination, Stack, Table, Text, Title } from '@mantine/core';
import Link from 'next/link';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { PAGE, nqx } from '@/areas/bounties/api';
import { useBounties, useMySubmissions } from '@/areas/bounties/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { TlpBadge } from '@/components/TlpBadge';
import { when } from '@/lib/format';

export default function BountiesPage() {
  const me = useRequireSession();
  const [page, setPage] = useState(1);
  const [minePage, setMinePage] = useState(1);
  const list = useBounties((page - 1) * PAGE);
  const mine = useMySubmissions((minePage - 1) * PAGE);
  if (!me) return null;
  const operator = me.role_type === 'operator';
  const rows = list.data?.rows ?? [];
  const subs = mine.data?.rows ?? [];
  return (
    <Stack maw={1200}>
      <Group justify="space-between">
        <Title order={1} size="h2">
          Bounties
        </Title>
        {operator && (
          <Button component={Link} href="/bounties/new/">
            Post a bounty
          </Button>
        )}
      </Group>
      <ErrorNote error={list.error} />
      <Text size="sm" c="dimmed" data-testid="bounty-total">
        {list.data?.total ?? 0} bounties
      </Text>
      <Table striped data-testid="bounty-board">
        <Table.Thead>
          <Table.Tr>
            <Table.Th>Title</Table.Th>
            <Table.Th>TLP</Table.Th>
            <Table.Th>Engine</Table.Th>
            <Table.Th>Status</Table.Th>
            <Table.Th>Reward</Table.Th>
            <Table.Th>Posted by</Table.Th>
          </Table.Tr>
        </Table.Thead>
        <Table.Tbody>
          {rows.map((b) => (
            <Table.Tr key={b.id}>
              <Table.Td>
                <Anchor component={Link} href={`/bounties/${b.id}/`}>
                  {b.title}
                </Anchor>
                {b.high_priority && (
                  <Badge ml="xs" color="orange" size="xs">
                    priority
                  </Badge>
                )}
              </Table.Td>
              <Table.Td>
                <TlpBadge tlp={b.tlp} />
              </Table.Td>
              <Table.Td>{b.engine}</Table.Td>
              <Table.Td>{b.status}</Table.Td>
              <Table.Td>{nqx(b.escrow_nqx_cents)}</Table.Td>
              <Table.Td>{b.attribution?.display ?? ''}</Table.Td>
            </Table.Tr>
          ))}
        </Table.Tbody>
      </Table>
      {(list.data?.total ?? 0) > PAGE && (
        <Pagination total={Math.ceil((list.data?.total ?? 0) / PAGE)} value={page} onChange={setPage} />
      )}
      <Title order={2} size="h3">
        {operator ? 'Submissions to our bounties' : 'My submissions'}
      </Title>
      <ErrorNote error={mine.error} />
      <Table data-testid="my-submissions">
        <Table.Thead>
          <Table.Tr>
            <Table.Th>Bounty</Table.Th>
            <Table.Th>Status</Table.Th>
            <Table.Th>Submitted</Table.Th>
          </Table.Tr>
        </Table.Thead>
        <Table.Tbody>
          {subs.map((s) => (
            <Table.Tr key={s.id}>
              <Table.Td>
                {s.edges.bounty && (
                  <Anchor component={Link} href={`/bounties/${s.edges.bounty.id}/`}>
                    {s.edges.bounty.title}
                  </Anchor>
                )}
              </Table.Td>
              <Table.Td>{s.status || 'submitted'}</Table.Td>
              <Table.Td>{when(s.created_at)}</Table.Td>
            </Table.Tr>
          ))}
        </Table.Tbody>
      </Table>
      {(mine.data?.total ?? 0) > PAGE && (
        <Pagination total={Math.ceil((mine.data?.total ?? 0) / PAGE)} value={minePage} onChange={setMinePage} />
      )}
    </Stack>
  );
}
