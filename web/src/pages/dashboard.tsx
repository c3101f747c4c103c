// The tenant dashboard: figures of the graph, bounties, submissions, insights
// and detections, the newest nodes and insights, the two seven-day series and
// the indicator breakdown. The landing page of every user but researchers.
import { Anchor, Button, Loader, Paper, SimpleGrid, Stack, Table, Title } from '@mantine/core';
import Link from 'next/link';
import { useRequireSession } from '@/areas/account/hooks';
import { Breakdown } from '@/areas/dashboard/components/Breakdown';
import { useOverview } from '@/areas/dashboard/hooks';
import { DayChart } from '@/components/DayChart';
import { EmptyState } from '@/components/EmptyState';
import { ErrorNote } from '@/components/ErrorNote';
import { FigureCard } from '@/components/FigureCard';
import { when } from '@/lib/format';


interface Item {
  id: string;
  href: string;
  text: string;
  kind: string;
  at: string;
}

// One of the lists of the newest nodes and insights.
function Newest({ title, empty, hint, add, testid, rows }: { title: string; empty: string; hint: string; add: [string, string]; testid: string; rows: Item[] }) {
  return (
    <Paper withBorder p="md">
      <Title order={2} size="h4" mb="xs">
        {title}
      </Title>
      {rows.length === 0 ? (
        <EmptyState
          title={empty}
          testid={`${testid}-empty`}
          action={
            <Button component={Link} href={add[0]} size="xs" variant="default">
              {add[1]}
            </Button>
          }
        >
          {hint}
        </EmptyState>
      ) : (
        <Table data-testid={testid}>
          <Table.Tbody>
            {rows.map((r) => (
              <Table.Tr key={r.id}>
                <Table.Td>
                  <Anchor component={Link} href={r.href}>
                    {r.text}
                  </Anchor>
                </Table.Td>
                {r.kind && <Table.Td>{r.kind}</Table.Td>}
                <Table.Td>{when(r.at)}</Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      )}
    </Paper>
  );
}

export default function DashboardPage() {
  const me = useRequireSession();
  const o = useOverview(!!me);
  if (!me) return <Loader aria-label="Loading" />;
  const d = o.data;
  return (
    <Stack>
      <Title order={1}>Dashboard</Title>
      <ErrorNote error={o.error} />
      {!d && !o.error && <Loader aria-label="Loading" />}
      {d && (
        <>
          <SimpleGrid cols={{ base: 2, sm: 3, lg: 6 }}>
            <FigureCard label="Nodes" value={d.graph.total_nodes} detail={`${d.graph.nodes_last_24h} in 24 h, ${d.graph.nodes_last_7d} in 7 days`} testid="fig-nodes" />
            <FigureCard label="Edges" value={d.graph.total_edges} detail={`${d.graph.edges_last_24h} in 24 h`} testid="fig-edges" />
            <FigureCard label="Bounties" value={d.bounties.total} detail={`${d.bounties.open} open, ${d.bounties.closed} closed, $${d.bounties.total_value_usd}`} testid="fig-bounties" />
            <FigureCard label="Submissions" value={d.submissions.total} detail={`${d.submissions.pending} pending, ${d.submissions.approval_rate.toFixed(1)} % approved`} testid="fig-submissions" />
            <FigureCard label="Insights" value={d.insights.total} detail={`${d.insights.from_consortium} from consortia`} testid="fig-insights" />
            <FigureCard label="Detections" value={d.detections.org} detail={`${d.detections.mine} mine, ${d.detections.org_last_7d} in 7 days`} testid="fig-detections" />
          </SimpleGrid>
          <SimpleGrid cols={{ base: 1, md: 2 }}>
            <DayChart title="Insights from consortia, 7 days" testid="chart-consortium" points={d.series_7d.consortium_insights.map((p) => ({ date: p.date, value: p.count }))} />
            <DayChart title="Detection hits, 7 days" testid="chart-detections" points={d.series_7d.detection_hits.map((p) => ({ date: p.date, value: p.count }))} />
          </SimpleGrid>
          <SimpleGrid cols={{ base: 1, md: 2 }}>
            <Newest
              title="Newest nodes"
              empty="No nodes yet."
              hint="The organisation's newest nodes show here: indicators, hosts, clusters and the rest of its graph."
              add={['/graph/import/', 'Import nodes']}
              testid="recent-nodes"
              rows={d.recent_nodes.map((n) => ({ id: n.id, href: `/graph/nodes/${n.id}/`, text: n.label, kind: n.type_name, at: n.created_at }))}
            />
            <Newest
              title="Newest insights"
              empty="No insights yet."
              hint="The newest insights the organisation may read show here, its own and its consortia's."
              add={['/insights/', 'Write an insight']}
              testid="recent-insights"
              rows={d.recent_insights.map((i) => ({ id: i.id, href: `/insights/${i.id}/`, text: i.title, kind: '', at: i.created_at }))}
            />
          </SimpleGrid>
          <Breakdown />
        </>
      )}
    </Stack>
  );
}
