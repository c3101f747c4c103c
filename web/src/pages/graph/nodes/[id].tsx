// A node: its properties laid out by its type definition, TLP, provenance,
// change log, cluster governance; editing, archiving, deleting and merging;
// edges made from the tenant's edge types; the neighbourhood drawn, expandable
// by a click on a node and filtered by edge type; sharing into a consortium
// with its undo window.
import {
  Alert, Badge, Button, Chip, Code, Group, Modal, Paper, Select, SimpleGrid, Stack, Table, Text, TextInput, Textarea, Title,
} from '@mantine/core';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useRouter } from 'next/router';
import { useEffect, useMemo, useState, type FormEvent } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { GraphCanvas } from '@/components/GraphCanvas';
import { ShareOutcome } from '@/components/ShareUndo';
import { TlpBadge } from '@/components/TlpBadge';
import { api } from '@/lib/api';
import { consortia } from '@/lib/consortium';
import { sharing, type ShareResult } from '@/lib/sharing';
import { TLP_LEVELS, nodeTitle, type DrawEdge, type DrawNode } from '@/lib/graph';
import { ownProperties, useSchema } from '@/lib/schema';
import { useGraphWrite, useRequireSession } from '@/lib/session';
import type { GraphNode, Neighbors } from '@/lib/types';

interface ChangeEntry {
  id: string;
  property_key: string;
  old_value?: unknown;
  new_value?: unknown;
  source: string;
  actor_name?: string;
  created_at: string;
}

const show = (v: unknown) => (v === undefined ? '' : typeof v === 'string' ? v : JSON.stringify(v));
const drawNode = (n: GraphNode): DrawNode => ({ id: n.id, type: n.type_name ?? '', label: nodeTitle(n), tlp: n.tlp ?? 'white' });

export default function NodePage() {
  const me = useRequireSession();
  const router = useRouter();
  const id = typeof router.query.id === 'string' ? router.query.id : '';
  const ready = !!me && router.isReady && id !== '' && id !== '[id]';
  const mayWrite = useGraphWrite();
  const schema = useSchema(!!me);
  const qc = useQueryClient();
  const found = useQuery({ queryKey: ['node', id], queryFn: () => api.get<GraphNode>(`/graph/nodes/${id}`), enabled: ready, retry: false });
  const changes = useQuery({
    queryKey: ['node-changes', id],
    queryFn: () => api.get<{ entries: ChangeEntry[] }>(`/graph/nodes/${id}/property-changes`),
    enabled: ready,
  });
  const [editing, setEditing] = useState(false);
  const [linking, setLinking] = useState(false);
  const [sharingOpen, setSharingOpen] = useState(false);
  const [note, setNote] = useState('');
  const [error, setError] = useState<unknown>(null);

  if (!me) return null;
  if (found.error) return <ErrorNote error={found.error} />;
  const n = found.data;
  if (!n) return <Text role="status">Loading…</Text>;
  const def = schema.data?.node_types.find((t) => t.name === n.type_name);
  const declared = ownProperties(def);
  const extra = Object.keys(n.properties ?? {}).filter((k) => !declared.includes(k));

  async function act(f: () => Promise<unknown>) {
    setError(null);
    setNote('');
    try {
      await f();
    } catch (e) {
      setError(e);
    }
  }
  const refresh = () => qc.invalidateQueries({ queryKey: ['node', id] });
  const update = (body: Record<string, unknown>) =>
    act(async () => {
      const r = await api.put<GraphNode & { queued?: boolean; message?: string }>(`/graph/nodes/${id}`, body);
      if (r.queued) setNote(r.message ?? 'queued for review');
      await refresh();
      await qc.invalidateQueries({ queryKey: ['node-changes', id] });
    });

  return (
    <Stack>
      <Group justify="space-between" align="start">
        <Stack gap={4}>
          <Title order={1} size="h2">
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
              Provenance: {n.provenance.kind}
              {n.provenance.label ? ` — ${n.provenance.label}` : ''}
            </Text>
          )}
        </Stack>
        {mayWrite && !n.archived && (
          <Group>
            <Button variant="default" onClick={() => setEditing(true)}>Edit</Button>
            <Button variant="default" onClick={() => setLinking(true)}>New edge</Button>
            <Button variant="default" onClick={() => setSharingOpen(true)}>Share to consortium</Button>
            <Button variant="default" onClick={() => update({ archived: true })}>Archive</Button>
            <Button
              color="red"
              onClick={() => act(async () => {
                if (!window.confirm('Delete this node?')) return;
                await api.del(`/graph/nodes/${id}`);
                await qc.invalidateQueries({ queryKey: ['nodes'] });
                await router.push('/graph/');
              })}
            >
              Delete
            </Button>
          </Group>
        )}
      </Group>
      {note && <Alert role="status" color="yellow">{note}</Alert>}
      <ErrorNote error={error} />
      <SimpleGrid cols={{ base: 1, lg: 2 }}>
        <Paper withBorder p="md">
          <Title order={2} size="h4" mb="sm">Properties</Title>
          <Table data-testid="properties">
            <Table.Tbody>
              {[...declared, ...extra].map((k) => (
                <Table.Tr key={k}>
                  <Table.Th scope="row" w="35%">{k}</Table.Th>
                  <Table.Td>{show(n.properties?.[k])}</Table.Td>
                </Table.Tr>
              ))}
              {n.note && (
                <Table.Tr>
                  <Table.Th scope="row">note</Table.Th>
                  <Table.Td>{n.note}</Table.Td>
                </Table.Tr>
              )}
              {Object.entries(n.labels ?? {}).map(([k, v]) => (
                <Table.Tr key={`label-${k}`}>
                  <Table.Th scope="row">label {k}</Table.Th>
                  <Table.Td>{v}</Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
          {n.type_name === 'cluster' && <Governance id={id} mayWrite={mayWrite} onDone={refresh} />}
        </Paper>
        <Paper withBorder p="md">
          <Title order={2} size="h4" mb="sm">Change log</Title>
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
                  <Table.Td>{new Date(c.created_at).toLocaleString()}</Table.Td>
                  <Table.Td>{c.property_key}</Table.Td>
                  <Table.Td>{show(c.old_value)}</Table.Td>
                  <Table.Td>{show(c.new_value)}</Table.Td>
                  <Table.Td>{c.actor_name ?? c.source}</Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
        </Paper>
      </SimpleGrid>
      <Neighbourhood center={n} />
      <EditNode open={editing} onClose={() => setEditing(false)} node={n} fields={[...declared, ...extra]} onSave={update} />
      <NewEdge open={linking} onClose={() => setLinking(false)} node={n} />
      {sharingOpen && <ShareToConsortium node={n} onClose={() => setSharingOpen(false)} />}
    </Stack>
  );
}

function Governance({ id, mayWrite, onDone }: { id: string; mayWrite: boolean; onDone: () => void }) {
  const own = useQuery({ queryKey: ['ownership', id], queryFn: () => api.get<Record<string, unknown>>(`/cluster/${id}/ownership/`), retry: false });
  const [target, setTarget] = useState('');
  const [error, setError] = useState<unknown>(null);
  const [done, setDone] = useState('');
  return (
    <Stack mt="md" gap="xs">
      <Title order={3} size="h5">Cluster governance</Title>
      {own.data && <Code block data-testid="governance">{JSON.stringify(own.data, null, 2)}</Code>}
      <ErrorNote error={own.error} />
      {mayWrite && (
        <Group align="end">
          <TextInput label="Merge into cluster (id)" value={target} onChange={(e) => setTarget(e.currentTarget.value)} />
          <Button
            variant="default"
            onClick={async () => {
              setError(null);
              try {
                await api.post(`/graph/clusters/${id}/merge`, { target_id: target.trim() });
                setDone('merged');
                onDone();
              } catch (e) {
                setError(e);
              }
            }}
          >
            Merge
          </Button>
        </Group>
      )}
      {done && <Text role="status">{done}</Text>}
      <ErrorNote error={error} />
    </Stack>
  );
}

// Shares the node into one of the organisation's consortia; the outcome (the
// undo window, or the wait for a cluster owner) shows in the dialog.
function ShareToConsortium({ node, onClose }: { node: GraphNode; onClose: () => void }) {
  const list = useQuery({ queryKey: ['consortia'], queryFn: consortia.list });
  const [target, setTarget] = useState<string | null>(null);
  const [result, setResult] = useState<ShareResult | null>(null);
  const [error, setError] = useState<unknown>(null);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!target) return;
    setError(null);
    try {
      setResult(await sharing.share(target, node.id));
    } catch (err) {
      setError(err);
    }
  };
  return (
    <Modal opened onClose={onClose} title="Share to consortium">
      <form onSubmit={submit}>
        <Stack>
          <Select
            label="Consortium"
            data={(list.data ?? []).map((c) => ({ value: c.id, label: c.name }))}
            value={target}
            onChange={setTarget}
            required
          />
          <Text size="xs">The node as it is now goes to every other member after a short window in which you can undo it.</Text>
          <ErrorNote error={error ?? list.error} />
          {result && <ShareOutcome result={result} />}
          <Button type="submit" disabled={!target || !!result}>Share</Button>
        </Stack>
      </form>
    </Modal>
  );
}

function EditNode({ open, onClose, node, fields, onSave }: {
  open: boolean; onClose: () => void; node: GraphNode; fields: string[]; onSave: (b: Record<string, unknown>) => Promise<void>;
}) {
  const [tlp, setTlp] = useState(node.tlp ?? 'white');
  const [props, setProps] = useState<Record<string, string>>({});
  const [note, setNote] = useState(node.note ?? '');
  useEffect(() => {
    setProps(Object.fromEntries(fields.map((f) => [f, show(node.properties?.[f])])));
    setTlp(node.tlp ?? 'white');
    setNote(node.note ?? '');
  }, [node, open]); // eslint-disable-line react-hooks/exhaustive-deps
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const properties: Record<string, unknown> = { ...(node.properties ?? {}) };
    for (const [k, v] of Object.entries(props)) if (v === '') delete properties[k]; else properties[k] = v;
    await onSave({ tlp, properties, note });
    onClose();
  };
  return (
    <Modal opened={open} onClose={onClose} title="Edit node">
      <form onSubmit={submit}>
        <Stack>
          <Select label="TLP" data={[...TLP_LEVELS]} value={tlp} onChange={(v) => setTlp(v ?? 'white')} allowDeselect={false} />
          {fields.map((f) => (
            <TextInput key={f} label={f} value={props[f] ?? ''} onChange={(e) => setProps({ ...props, [f]: e.currentTarget.value })} />
          ))}
          <Textarea label="Note" value={note} onChange={(e) => setNote(e.currentTarget.value)} />
          <Button type="submit">Save</Button>
        </Stack>
      </form>
    </Modal>
  );
}

function NewEdge({ open, onClose, node }: { open: boolean; onClose: () => void; node: GraphNode }) {
  const schema = useSchema();
  const qc = useQueryClient();
  const [type, setType] = useState<string | null>(null);
  const [q, setQ] = useState('');
  const [other, setOther] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const t = node.type_name ?? '';
  const types = (schema.data?.edge_types ?? []).filter((e) => !e.from || e.from.includes(t) || (e.to ?? []).includes(t));
  const def = types.find((e) => e.name === type);
  const outward = !def?.from || def.from.includes(t);
  const candidates = useQuery({
    queryKey: ['nodes', q, ''],
    queryFn: () => api.get<GraphNode[]>('/graph/nodes', { q, limit: 50 }),
    enabled: open,
  });
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    try {
      const [from, to] = outward ? [node.id, other] : [other, node.id];
      await api.post('/graph/edges', { type_name: type ?? '', from_node_id: from ?? '', to_node_id: to ?? '' });
      await qc.invalidateQueries({ queryKey: ['neighbors'] });
      onClose();
    } catch (err) {
      setError(err);
    }
  };
  return (
    <Modal opened={open} onClose={onClose} title="New edge">
      <form onSubmit={submit}>
        <Stack>
          <Select
            label="Edge type"
            data={types.map((e) => ({ value: e.name, label: e.description ? `${e.name} — ${e.description}` : e.name }))}
            value={type}
            onChange={setType}
            required
          />
          <Text size="sm">{outward ? 'From this node to:' : 'To this node from:'}</Text>
          <TextInput label="Find node" value={q} onChange={(e) => setQ(e.currentTarget.value)} />
          <Select
            label="Other node"
            data={(candidates.data ?? []).filter((c) => c.id !== node.id).map((c) => ({ value: c.id, label: `${nodeTitle(c)} (${c.type_name})` }))}
            value={other}
            onChange={setOther}
            searchable
            required
          />
          <ErrorNote error={error} />
          <Button type="submit">Create edge</Button>
        </Stack>
      </form>
    </Modal>
  );
}

// The node and its neighbours, with the neighbours of every node clicked added.
function Neighbourhood({ center }: { center: GraphNode }) {
  const [expanded, setExpanded] = useState<string[]>([center.id]);
  const [hidden, setHidden] = useState<string[]>([]);
  useEffect(() => setExpanded([center.id]), [center.id]);
  const parts = useQuery({
    queryKey: ['neighbors', ...expanded],
    queryFn: () => Promise.all(expanded.map((nid) => api.get<Neighbors>(`/graph/nodes/${nid}/neighbors`))),
    placeholderData: (prev) => prev,
  });
  const { nodes, edges, types } = useMemo(() => {
    const nodes = new Map<string, DrawNode>([[center.id, drawNode(center)]]);
    const edges = new Map<string, DrawEdge>();
    const types = new Set<string>();
    for (const [i, p] of (parts.data ?? []).entries()) {
      const from = expanded[i];
      for (const [dir, list] of [['out', p.outbound], ['in', p.inbound]] as const) {
        for (const v of list) {
          if (!v.node) continue;
          types.add(v.edge.type_name);
          if (hidden.includes(v.edge.type_name)) continue;
          if (!nodes.has(v.node.id)) nodes.set(v.node.id, drawNode(v.node));
          edges.set(v.edge.id, {
            id: v.edge.id,
            type: v.edge.type_name,
            from: dir === 'out' ? from : v.node.id,
            to: dir === 'out' ? v.node.id : from,
          });
        }
      }
    }
    return { nodes: [...nodes.values()], edges: [...edges.values()], types: [...types].sort() };
  }, [parts.data, hidden, center, expanded]);

  return (
    <Paper withBorder p="md">
      <Group justify="space-between" mb="sm">
        <Title order={2} size="h4">Neighbourhood</Title>
        <Text size="sm">Click a node to add its neighbours.</Text>
      </Group>
      {types.length > 0 && (
        <Group gap="xs" mb="sm" role="group" aria-label="Edge types shown">
          {types.map((t) => (
            <Chip
              key={t}
              size="xs"
              checked={!hidden.includes(t)}
              onChange={(on) => setHidden(on ? hidden.filter((h) => h !== t) : [...hidden, t])}
            >
              {t}
            </Chip>
          ))}
        </Group>
      )}
      <ErrorNote error={parts.error} />
      <GraphCanvas
        nodes={nodes}
        edges={edges}
        label="Neighbourhood"
        onNodeClick={(nid) => setExpanded((e) => (e.includes(nid) ? e : [...e, nid]))}
      />
    </Paper>
  );
}
