// The platform administrator's overview of the installation: figures over
// every organisation, the four daily series of the last 90 days, the
// organisations by balance, the newest audit entries and the server's version.
import { Loader, SimpleGrid, Stack, Table, Text, Title } from '@mantine/core';
import { useRequireSession } from '@/areas/account/hooks';
import { AdminNav } from '@/areas/admin/components/AdminNav';
import { useAdminOverview, useVersion } from '@/areas/admin/hooks';
import { DayChart } from '@/components/DayChart';
import { ErrorNote } from '@/components/ErrorNote';
import { FigureCard } from '@/components/FigureCard';
import { RecordTable } from '@/components/RecordTable';
import { when } from '@/lib/format';

const nqx = (cents: number) => (cents / 100).toFixed(2);

export default function AdminOverviewPage() {
  const me = useRequireSession();
  const o = useAdminOverview(!!me);
  const version = useVersion(!!me);
  if (!me) return <Loader aria-label="Loading" />;
  const d = o.data;
  return (
    <Stack>
      <Title order={1}>Administration</Title>
      <AdminNav />
      <Text size="sm" data-testid="version">
        Server version {version.data?.version ?? '…'}
      </Text>
      <ErrorNote error={o.error} />
      {d && (
        <>
          <SimpleGrid cols={{ base: 2, sm: 3, lg: 5 }}>
            <FigureCard label="Users" value={d.users.total} detail={`${d.users.enabled} enabled, ${d.users.active_30d} active in 30 days`} testid="fig-users" />
            <FigureCard label="Bounties" value={d.bounties.total} detail={`${d.bounties.open} open, $${d.bounties.total_value_usd}`} testid="fig-bounties" />
            <FigureCard label="Submissions" value={d.submissions.total} detail={`${d.submissions.approval_rate.toFixed(1)} % approved`} testid="fig-submissions" />
            <FigureCard label="NQX purchased" value={nqx(d.revenue.total_nqx_purchased)} detail={`est. fee ${nqx(d.revenue.est_platform_revenue)} at ${d.revenue.platform_fee_pct} %`} testid="fig-revenue" />
            <FigureCard label="TLP:WHITE nodes" value={d.graph.tlp_white_nodes_total} detail={`${d.graph.tlp_white_nodes_24h} in 24 h`} testid="fig-white" />
          </SimpleGrid>
          <SimpleGrid cols={{ base: 1, md: 2 }}>
            <DayChart title="Sign-ups, 90 days" testid="chart-signups" points={d.time_series.user_signups.map((p) => ({ date: p.date, value: p.count }))} />
            <DayChart title="Bounties created, 90 days" testid="chart-bounties" points={d.time_series.bounties_created.map((p) => ({ date: p.date, value: p.count }))} />
            <DayChart title="Submissions, 90 days" testid="chart-submissions" points={d.time_series.submissions.map((p) => ({ date: p.date, value: p.count }))} />
            <DayChart title="NQX purchases (cents), 90 days" testid="chart-revenue" points={d.time_series.revenue.map((p) => ({ date: p.date, value: p.amount }))} />
          </SimpleGrid>
          <Title order={2} size="h4">
            Organisations by balance
          </Title>
          <RecordTable
            rows={d.orgs}
            empty="No organisations."
            testid="orgs"
            head={['Name', 'Balance (NQX)', 'Users', 'Bounties']}
            keyOf={(r) => r.id}
            cells={(r) => (
              <>
                <Table.Td>{r.name}</Table.Td>
                <Table.Td>{nqx(r.nqx_balance)}</Table.Td>
                <Table.Td>{r.user_count}</Table.Td>
                <Table.Td>{r.bounty_count}</Table.Td>
              </>
            )}
          />
          <Title order={2} size="h4">
            Recent activity
          </Title>
          <RecordTable
            rows={d.recent_activity}
            empty="No activity yet."
            testid="activity"
            head={['When', 'Action', 'Resource', 'By']}
            keyOf={(r) => r.id}
            cells={(r) => (
              <>
                <Table.Td>{when(r.created_at)}</Table.Td>
                <Table.Td>{r.action}</Table.Td>
                <Table.Td>{r.resource_type}</Table.Td>
                <Table.Td>{r.actor_email ?? 'system'}</Table.Td>
              </>
            )}
          />
        </>
      )}
    </Stack>
  );
}
