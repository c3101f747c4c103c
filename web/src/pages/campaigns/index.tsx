// The organisation's campaigns: the dashboard of the most recently changed
// ones (their insights' TLP mix and twelve-day histogram), the list paged on
// the server, and the form of a new one.
import { Alert, Anchor, Badge, Button, Group, Pagination, Paper, SimpleGrid, Stack, Table, Text, Title } from '@mantine/core';
import Link from 'next/link';
import { useRouter } from 'next/router';
import { useState } from 'react';
import { can, useRequireSession } from '@/areas/account/hooks';
import { PAGE } from '@/areas/campaigns/api';
import { CampaignForm, EMPTY_CAMPAIGN } from '@/areas/campaigns/components/CampaignForm';
import { RollupCard } from '@/areas/campaigns/components/RollupCard';
import { useCampaignDashboard, useCampaignList, useCreateCampaign } from '@/areas/campaigns/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { TlpBadge } from '@/components/TlpBadge';
import { when } from '@/lib/format';

export default function CampaignsPage() {
  const me = useRequireSession();
  const router = useRouter();
  const [page, setPage] = useState(1);
  const [writing, setWriting] = useState(false);
  const enabled = !!me && can(me, 'can_view_insights');
  const list = useCampaignList((page - 1) * PAGE, enabled);
  const board = useCampaignDashboard(8, enabled);
  const create = useCreateCampaign();

  if (!me) return null;
  if (!can(me, 'can_view_insights')) return <Alert color="gray">Campaigns are not part of your role.</Alert>;
  const rows = list.data?.rows ?? [];
  return (
    <Stack maw={1200}>
      <Group justify="space-between">
        <Title order={1} size="h2">
          Campaigns
        </Title>
        <Button onClick={() => setWriting(true)} disabled={writing}>
          New campaign
        </Button>
      </Group>
      {writing && (
        <Paper withBorder p="md" data-testid="new-campaign">
          <CampaignForm
            initial={EMPTY_CAMPAIGN}
            busy={create.isPending}
            error={create.error}
            saveLabel="Create campaign"
            onCancel={() => setWriting(false)}
            onSave={(f) =>
              create.mutate(f, {
                onSuccess: (made) => {
                  setWriting(false);
                  void router.push(`/campaigns/${made.id}/`);
                },
              })
            }
          />
        </Paper>
      )}
      <ErrorNote error={board.error ?? list.error} />
      {board.data && board.data.length > 0 && (
        <SimpleGrid cols={{ base: 1, md: 2 }} data-testid="dashboard">
          {board.data.map((r) => (
            <RollupCard key={r.id} r={r} />
          ))}
        </SimpleGrid>
      )}
      {list.data && rows.length === 0 && <Alert color="gray">No campaign yet.</Alert>}
      {rows.length > 0 && (
        <Table striped data-testid="campaign-table">
          <Table.Thead>
            <Table.Tr>
              <Table.Th>Name</Table.Th>
              <Table.Th>Impact</Table.Th>
              <Table.Th>TLP</Table.Th>
              <Table.Th>Insights</Table.Th>
              <Table.Th>Changed</Table.Th>
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {rows.map((c) => (
              <Table.Tr key={c.id} data-campaign={c.id}>
                <Table.Td>
                  <Anchor component={Link} href={`/campaigns/${c.id}/`} fw={600}>
                    {c.name}
                  </Anchor>
                  {c.active && (
                    <Badge ml="xs" size="xs" variant="light">
                      active
                    </Badge>
                  )}
                </Table.Td>
                <Table.Td>{c.impact}</Table.Td>
                <Table.Td>
                  <TlpBadge tlp={c.tlp} />
                </Table.Td>
                <Table.Td>{c.insights.length}</Table.Td>
                <Table.Td>{when(c.updated_at)}</Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      )}
      {list.data && (
        <Group justify="space-between">
          <Text size="sm" data-testid="campaign-total">
            {list.data.total} campaigns
          </Text>
          {list.data.total > PAGE && <Pagination total={Math.ceil(list.data.total / PAGE)} value={page} onChange={setPage} />}
        </Group>
      )}
    </Stack>
  );
}
