// The consortia of the user's organisation, the public ones it may join and
// the creation of a new one; an invitation link (/consortium/?invite=<token>) is accepted here as well.
import { Alert, Anchor, Button, Group, Stack, Table, Title } from '@mantine/core';
import Link from 'next/link';
import { useRouter } from 'next/router';
import { useEffect, useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { AcceptInvite } from '@/areas/consortium/components/AcceptInvite';
import { CreateConsortium } from '@/areas/consortium/components/CreateConsortium';
import { DiscoverConsortia } from '@/areas/consortium/components/DiscoverConsortia';
import { VisibilityBadge } from '@/areas/consortium/components/VisibilityBadge';
import { useConsortia } from '@/areas/consortium/hooks';
import { members, ownedBy } from '@/areas/consortium/model';
import { ErrorNote } from '@/components/ErrorNote';

export default function ConsortiaPage() {
  const me = useRequireSession();
  const router = useRouter();
  // Kept once read: accepting takes the token out of the address.
  const [invite, setInvite] = useState('');
  const fromLink = router.isReady && typeof router.query.invite === 'string' ? router.query.invite : '';
  useEffect(() => {
    if (fromLink) setInvite(fromLink);
  }, [fromLink]);
  const list = useConsortia(!!me);
  const [creating, setCreating] = useState(false);
  if (!me) return null;
  const tenant = me.edges?.tenant?.id;
  return (
    <Stack maw={1000}>
      <Group justify="space-between">
        <Title order={1} size="h2">
          Consortia
        </Title>
        <Button onClick={() => setCreating(true)}>New consortium</Button>
      </Group>
      {invite && <AcceptInvite token={invite} />}
      <ErrorNote error={list.error} />
      {list.data && list.data.length === 0 && <Alert color="gray">Your organisation belongs to no consortium yet.</Alert>}
      {!!list.data?.length && (
        <Table striped data-testid="consortium-table">
          <Table.Thead>
            <Table.Tr>
              <Table.Th>Consortium</Table.Th>
              <Table.Th>Slug</Table.Th>
              <Table.Th>Visibility</Table.Th>
              <Table.Th>Members</Table.Th>
              <Table.Th>Your role</Table.Th>
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {list.data.map((c) => (
              <Table.Tr key={c.id}>
                <Table.Td>
                  <Anchor component={Link} href={`/consortium/${c.id}/`}>
                    {c.name}
                  </Anchor>
                </Table.Td>
                <Table.Td>{c.slug}</Table.Td>
                <Table.Td>
                  <VisibilityBadge v={c.visibility} />
                </Table.Td>
                <Table.Td>{members(c).length}</Table.Td>
                <Table.Td>{ownedBy(c, tenant) ? 'owner' : 'member'}</Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      )}
      <DiscoverConsortia memberOf={new Set((list.data ?? []).map((c) => c.id))} />
      <CreateConsortium open={creating} onClose={() => setCreating(false)} me={me} />
    </Stack>
  );
}
