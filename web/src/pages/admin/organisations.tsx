// Every organisation with its usage, and the switch that lets it publish
// insights to the hosted service (the list does not carry the switch's
// state, so the page shows what the last change answered). Platform
// administrators only.
import { Button, Group, Loader, Stack, Table, Text, Title } from '@mantine/core';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { AdminNav } from '@/areas/admin/components/AdminNav';
import { useOrganisations, useSetPublishing } from '@/areas/admin/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { RecordTable } from '@/components/RecordTable';

export default function OrganisationsPage() {
  const me = useRequireSession();
  const list = useOrganisations(!!me);
  const publishing = useSetPublishing();
  const [answered, setAnswered] = useState<Record<string, boolean>>({});
  const set = (id: string, enabled: boolean) =>
    publishing.mutate({ id, enabled }, { onSuccess: (a) => setAnswered((m) => ({ ...m, [a.tenant_id]: a.ferv_publishing_enabled })) });
  const busy = (id: string) => publishing.isPending && publishing.variables?.id === id;
  if (!me) return <Loader aria-label="Loading" />;
  return (
    <Stack>
      <Title order={1}>Organisations</Title>
      <AdminNav />
      <ErrorNote error={publishing.error} />
      <RecordTable
        rows={list.data?.organizations}
        error={list.error}
        empty="No organisations."
        testid="organisations"
        head={['Name', 'Users (active/all)', 'Consortia (owned)', 'Bounties', 'Insights', 'Nodes', 'Last sign-in', 'Publishing']}
        keyOf={(o) => o.id}
        cells={(o) => (
          <>
            <Table.Td>{o.name}</Table.Td>
            <Table.Td>{`${o.active_users}/${o.total_users}`}</Table.Td>
            <Table.Td>{`${o.consortiums_member_of} (${o.consortiums_created})`}</Table.Td>
            <Table.Td>{o.total_bounties}</Table.Td>
            <Table.Td>{o.total_insights}</Table.Td>
            <Table.Td>{o.graph_node_count}</Table.Td>
            <Table.Td>{o.last_activity_at ?? 'never'}</Table.Td>
            <Table.Td>
              <Group gap="xs" wrap="nowrap">
                <Button size="xs" variant="light" loading={busy(o.id)} onClick={() => set(o.id, true)} aria-label={`Allow publishing for ${o.name}`}>
                  Allow
                </Button>
                <Button size="xs" variant="default" loading={busy(o.id)} onClick={() => set(o.id, false)} aria-label={`Stop publishing for ${o.name}`}>
                  Stop
                </Button>
                {o.id in answered && (
                  <Text size="xs" data-testid={`publishing-${o.name}`}>
                    {answered[o.id] ? 'allowed' : 'stopped'}
                  </Text>
                )}
              </Group>
            </Table.Td>
          </>
        )}
      />
    </Stack>
  );
}
