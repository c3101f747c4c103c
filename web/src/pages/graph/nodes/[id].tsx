// A node: its properties laid out by its type definition, TLP, provenance,
// change log, cluster governance; editing, archiving, deleting and merging;
// edges made from the tenant's edge types; the neighbourhood drawn, expandable
// by a click on a node and filtered by edge type; sharing into a consortium
// with its undo window; enriching it now, with each source's answer; its
// malware samples; the ATT&CK techniques of a text, linked to it; and, for a
// cluster, its graph signatures.
import { Alert, Badge, Button, Group, Paper, SimpleGrid, Stack, Table, Text, Title } from '@mantine/core';
import { useRouter } from 'next/router';
import { useState } from 'react';
import { can, useRequireSession } from '@/areas/account/hooks';
import { ownProperties } from '@/areas/graph/api';
import { ClassifyPanel } from '@/areas/ai/components/ClassifyPanel';
import { EnrichPanel } from '@/areas/enrichment/components/EnrichPanel';
import { EditNode } from '@/areas/graph/components/EditNode';
import { Governance } from '@/areas/graph/components/Governance';
import { FollowCluster } from '@/areas/notifications/components/FollowCluster';
import { Neighbourhood } from '@/areas/graph/components/Neighbourhood';
import { NewEdge } from '@/areas/graph/components/NewEdge';
import { Relationships } from '@/areas/graph/components/Relationships';
import { ShareToConsortium } from '@/areas/graph/components/ShareToConsortium';
import { show } from '@/areas/graph/components/show';
import { useDeleteNode, useGraphWrite, useNode, useNodeChanges, useSchema, useUpdateNode } from '@/areas/graph/hooks';
import { NodeInsights } from '@/areas/insights/components/NodeInsights';
import { SamplesPanel } from '@/areas/samples/components/SamplesPanel';
import { SignaturesPanel } from '@/areas/signatures/components/SignaturesPanel';
import { EmptyState } from '@/components/EmptyState';
import { ErrorNote } from '@/components/ErrorNote';
import { LongValue } from '@/components/LongValue';
import { TlpBadge } from '@/components/TlpBadge';
import { nodeTitle, pivotQuery, provenanceText } from '@/lib/graph';
import { lastError } from '@/lib/mutations';
import { when } from '@/lib/format';

export default function NodePage() {
  const me = useRequireSession();
  const router = useRouter();
  const id = typeof router.query.id === 'string' ? router.query.id : '';
  const ready = !!me && router.isReady && id !== '' && id !== '[id]';
  const mayWrite = useGraphWrite();
  const schema = useSchema(!!me);
  const found = useNode(id, ready);
  const changes = useNodeChanges(id, ready);
  const updateNode = useUpdateNode(id);
  const deleteNode = useDeleteNode(id);
  const [editing, setEditing] = useState(false);
  const [linking, setLinking] = useState(false);
  const [sharingOpen, setSharingOpen] = useState(false);
  const [note, setNote] = useState('');
  const error = lastError(updateNode, deleteNode);

  if (!me) return null;
  if (found.error) return <ErrorNote error={found.error} />;
  const n = found.data;
  if (!n) return <Text role="status">Loading…</Text>;
  const def = schema.data?.node_types.find((t) => t.name === n.type_name);
  const declared = ownProperties(def);
  const extra = Object.keys(n.properties ?? {}).filter((k) => !declared.includes(k));

  // Settles either way: the edit form closes once the change is done.
  const update = (body: Record<string, unknown>) => {
    setNote('');
    return updateNode.mutateAsync(body).then(
      (r) => {
        if (r.queued) setNote(r.message ?? 'queued for review');
      },
      () => {},
    );
  };
  const remove = () => {
    setNote('');
    if (!window.confirm('Delete this node?')) {
      updateNode.reset();
      deleteNode.reset();
      return;
    }
    deleteNode.mutate(undefined, { onSuccess: () => void router.push('/graph/') });
  };

  return (
    <Stack>
      <Group justify="space-between" align="start">
        <Stack gap={4}>
          <Title order={1} size="h2" style={{ overflowWrap: 'anywhere' }}>
            {nodeTitle(n)}
          </Title>
          <Group gap="xs">
            <Badge variant="light" color="indigo">{n.type_name}</Badge>
            <TlpBadge tlp={n.tlp} />
            {n.archived && <Badge color="dark">archived</Badge>}
            {n.schema_compatible === false && <Badge color="red">not compatible with schema {n.active_schema_version}</Badge>}
          </Group>
          {n.provenance && (
            <Text size="sm" data-testid="provenance">
              Provenance: {provenanceText(n)}
            </Text>
          )}
          <Group gap="xs">
            <Button size="xs" variant="light" onClick={() => void router.push({ pathname: '/query/', query: { q: pivotQuery(n) } })}>
              Query from here
            </Button>
            <Button size="xs" variant="subtle" onClick={() => void navigator.clipboard?.writeText(n.id).then(() => setNote('Node id copied'), () => setNote(n.id))}>
              Copy id
            </Button>
          </Group>
        </Stack>
        {mayWrite && !n.archived && (
          <Group>
            <Button variant="default" onClick={() => setEditing(true)}>Edit</Button>
            <Button variant="default" onClick={() => setLinking(true)}>New edge</Button>
            <Button variant="default" onClick={() => setSharingOpen(true)}>Share to consortium</Button>
            <Button variant="default" onClick={() => void update({ archived: true })}>Archive</Button>
            <Button color="red" onClick={remove}>
              Delete
            </Button>
          </Group>
        )}
      </Group>
      {note && <Alert role="status" color="yellow">{note}</Alert>}
      <ErrorNote error={error} />
      <SimpleGrid cols={{ base: 1, lg: 2 }}>
        <Paper withBorder p="md" style={{ minWidth: 0 }}>
          <Title order={2} size="h4" mb="sm">Properties</Title>
          <Table data-testid="properties">
            <Table.Tbody>
              {[...declared, ...extra].map((k) => (
                <Table.Tr key={k}>
                  <Table.Th scope="row" w="35%">{k}</Table.Th>
                  <Table.Td>
                    <LongValue value={show(n.properties?.[k])} />
                  </Table.Td>
                </Table.Tr>
              ))}
              {n.note && (
                <Table.Tr>
                  <Table.Th scope="row">note</Table.Th>
                  <Table.Td>{n.note}</Table.Td>
                </Table.Tr>
              )}
              {(
                [
                  ['first observed', n.first_observed],
                  ['last observed', n.last_observed],
                  ['created', n.created_at],
                  ['updated', n.updated_at],
                ] as const
              ).map(([k, v]) => (
                <Table.Tr key={k}>
                  <Table.Th scope="row">{k}</Table.Th>
                  <Table.Td>{when(v)}</Table.Td>
                </Table.Tr>
              ))}
              <Table.Tr>
                <Table.Th scope="row">source</Table.Th>
                <Table.Td>{n.source_system ?? 'manual'}</Table.Td>
              </Table.Tr>
              {Object.entries(n.labels ?? {}).map(([k, v]) => (
                <Table.Tr key={`label-${k}`}>
                  <Table.Th scope="row">label {k}</Table.Th>
                  <Table.Td>{v}</Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
          {n.type_name === 'cluster' && <Governance id={id} mayWrite={mayWrite} />}
          {n.type_name === 'cluster' && <FollowCluster id={id} />}
        </Paper>
        <Paper withBorder p="md" style={{ minWidth: 0 }}>
          <Title order={2} size="h4" mb="sm">Change log</Title>
          {changes.data && (changes.data.entries ?? []).length === 0 ? (
            <EmptyState title="No change yet" testid="change-log-empty">
              Each change to a property of this node is listed here, with its old and new value and who made it.
              {mayWrite ? ' Edit the node to make the first.' : ''}
            </EmptyState>
          ) : (
          <Table data-testid="change-log">
            <Table.Thead>
              <Table.Tr>
                <Table.Th>When</Table.Th>
                <Table.Th>Property</Table.Th>
                <Table.Th>Old</Table.Th>
                <Table.Th>New</Table.Th>
                <Table.Th>By</Table.Th>
              </Table.Tr>
            </Table.Thead>
            <Table.Tbody>
              {(changes.data?.entries ?? []).map((c) => (
                <Table.Tr key={c.id}>
                  <Table.Td>{when(c.created_at)}</Table.Td>
                  <Table.Td>
                    <LongValue value={c.property_key} />
                  </Table.Td>
                  <Table.Td>
                    <LongValue value={show(c.old_value)} />
                  </Table.Td>
                  <Table.Td>
                    <LongValue value={show(c.new_value)} />
                  </Table.Td>
                  <Table.Td>
                    <LongValue value={c.actor_name ?? c.source} />
                  </Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
          )}
        </Paper>
      </SimpleGrid>
      <EnrichPanel id={id} />
      <ClassifyPanel node={id} mayWrite={mayWrite && !n.archived} />
      <SamplesPanel node={id} maySubmit={can(me, 'can_submit_samples') && mayWrite} />
      {n.type_name === 'cluster' && <SignaturesPanel cluster={id} mayWrite={mayWrite && !n.archived} />}
      <Relationships id={n.id} />
      {can(me, 'can_view_insights') && <NodeInsights node={id} />}
      <Neighbourhood center={n} />
      <EditNode open={editing} onClose={() => setEditing(false)} node={n} fields={[...declared, ...extra]} onSave={update} />
      <NewEdge open={linking} onClose={() => setLinking(false)} node={n} />
      {sharingOpen && <ShareToConsortium node={n} onClose={() => setSharingOpen(false)} />}
    </Stack>
  );
}

