// One insight: its report, the contributor line, the linked nodes and the
// edges between them, its status, editing, archiving and forking; the share
// graphic's download and the Markdown export; and, for the organisation's
// own insights, sharing into a consortium and publishing to the hosted service.
import { Alert, Anchor, Badge, Button, Group, Paper, Select, SimpleGrid, Stack, Table, Text, Title } from '@mantine/core';
import Link from 'next/link';
import { useRouter } from 'next/router';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { ConsortiumShare } from '@/areas/insights/components/ConsortiumShare';
import { InsightEditor } from '@/areas/insights/components/InsightEditor';
import { Markdown } from '@/areas/insights/components/Markdown';
import { PublishPanel } from '@/areas/insights/components/PublishPanel';
import { ShareActions } from '@/areas/insights/components/ShareActions';
import {
  useArchiveInsight,
  useForkInsight,
  useInsight,
  useInsightStatus,
  useUnlinkNode,
  useUpdateInsight,
} from '@/areas/insights/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { TlpBadge } from '@/components/TlpBadge';
import { nodeTitle } from '@/lib/graph';
import { lastError } from '@/lib/mutations';

export default function InsightPage() {
  const me = useRequireSession();
  const router = useRouter();
  const id = typeof router.query.id === 'string' ? router.query.id : '';
  const ready = !!me && router.isReady && id !== '' && id !== '[id]';
  const got = useInsight(id, ready);
  const update = useUpdateInsight(id);
  const status = useInsightStatus(id);
  const archive = useArchiveInsight(id);
  const fork = useForkInsight(id);
  const unlink = useUnlinkNode(id);
  const [editing, setEditing] = useState(false);

  if (!me) return null;
  if (got.error) return <ErrorNote error={got.error} />;
  if (!got.data) return <Text role="status">Loading…</Text>;
  const i = got.data;
  const own = i.edges.tenant?.id === me.edges?.tenant?.id;
  const nodes = i.edges.nodes ?? [];
  const names = new Map(nodes.map((n) => [n.id, nodeTitle(n)]));
  return (
    <Stack maw={1200}>
      <Group justify="space-between" align="start">
        <Stack gap={4}>
          <Title order={1} size="h2">
            {i.title}
          </Title>
          <Group gap="xs">
            <TlpBadge tlp={i.tlp} />
            <Badge variant="light">{i.insight_status ?? 'draft'}</Badge>
            <Badge variant="outline">{i.form}</Badge>
            {i.archived && <Badge color="dark">archived</Badge>}
          </Group>
          {i.attribution && (
            <Text size="sm" data-testid="contributor">
              Contributed by {i.attribution.display}
              {i.attribution.external ? ` (${i.attribution.tenant_name})` : ''}
            </Text>
          )}
          {i.forked_from_insight_ref && (
            <Text size="sm" data-testid="forked-from">
              Forked from{' '}
              <Anchor component={Link} href={`/insights/${i.forked_from_insight_ref}/`}>
                {i.forked_from_insight_ref}
              </Anchor>
            </Text>
          )}
        </Stack>
        <Group>
          {own && !editing && (
            <>
              <Button variant="default" onClick={() => setEditing(true)}>
                Edit
              </Button>
              <Select
                aria-label="Status"
                data={['draft', 'published', 'archived']}
                value={i.insight_status ?? 'draft'}
                onChange={(v) => v && status.mutate(v)}
                allowDeselect={false}
                w={140}
              />
              {!i.archived && (
                <Button variant="default" loading={archive.isPending} onClick={() => archive.mutate()}>
                  Archive
                </Button>
              )}
            </>
          )}
          <Button
            loading={fork.isPending}
            onClick={() => fork.mutate(undefined, { onSuccess: (r) => void router.push(`/insights/${r.insight.id}/`) })}
          >
            Fork
          </Button>
        </Group>
      </Group>
      <ErrorNote error={lastError(status, archive, fork, unlink)} />
      <ShareActions id={i.id} org={i.edges.tenant?.name ?? ''} />
      {own && <ConsortiumShare id={i.id} sharedInto={i.edges.consortium?.name} />}
      {editing ? (
        <Paper withBorder p="md">
          <InsightEditor
            initial={{ title: i.title, summary: i.summary, report: i.report, query: i.query, tlp: i.tlp, impact: i.impact }}
            busy={update.isPending}
            error={update.error}
            saveLabel="Save"
            onCancel={() => setEditing(false)}
            onSave={(t) => update.mutate(t, { onSuccess: () => setEditing(false) })}
          />
        </Paper>
      ) : (
        <Paper withBorder p="md">
          {i.summary && (
            <Text fw={600} mb="sm">
              {i.summary}
            </Text>
          )}
          <Markdown text={i.report ?? ''} />
          {i.query && (
            <Text size="sm" mt="sm">
              Query: <code>{i.query}</code>
            </Text>
          )}
        </Paper>
      )}
      <SimpleGrid cols={{ base: 1, lg: 2 }}>
        <Paper withBorder p="md">
          <Title order={2} size="h4" mb="sm">
            Linked nodes
          </Title>
          {nodes.length === 0 && <Text size="sm">No node is linked.</Text>}
          <Table data-testid="linked-nodes">
            <Table.Tbody>
              {nodes.map((n) => (
                <Table.Tr key={n.id}>
                  <Table.Td>
                    <Anchor component={Link} href={`/graph/nodes/${n.id}/`}>
                      {nodeTitle(n)}
                    </Anchor>
                  </Table.Td>
                  <Table.Td>{n.type_name}</Table.Td>
                  <Table.Td>
                    {own && (
                      <Button size="compact-xs" variant="subtle" onClick={() => unlink.mutate(n.id)}>
                        Unlink
                      </Button>
                    )}
                  </Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
        </Paper>
        <Paper withBorder p="md">
          <Title order={2} size="h4" mb="sm">
            Edges between them
          </Title>
          {(i.linked_edges ?? []).length === 0 && <Text size="sm">No edge runs between the linked nodes.</Text>}
          <Table data-testid="linked-edges">
            <Table.Tbody>
              {(i.linked_edges ?? []).map((e) => (
                <Table.Tr key={e.source_edge_id}>
                  <Table.Td>{names.get(e.from_source_node) ?? e.from_source_node}</Table.Td>
                  <Table.Td>{e.type_name}</Table.Td>
                  <Table.Td>{names.get(e.to_source_node) ?? e.to_source_node}</Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
        </Paper>
      </SimpleGrid>
      {own && <PublishPanel insight={i} />}
      {!own && <Alert color="gray">Shared with your organisation: fork it to make it your own.</Alert>}
    </Stack>
  );
}
