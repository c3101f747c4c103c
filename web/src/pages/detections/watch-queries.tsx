// The organisation's watch queries: a new one or a change to one (name, nqql
// query, severity, the action started on what a run finds), disabling and
// enabling, running one with the found subgraph drawn, and publishing one
// into the consortia the organisation is a member of.
import { Badge, Button, Checkbox, Code, Group, Select, Stack, Table, Text, TextInput, Title } from '@mantine/core';
import { useQuery } from '@tanstack/react-query';
import { useMemo, useState, type FormEvent } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { consortiumQueries } from '@/areas/consortium/api';
import { SEVERITIES, type WatchQuery, type WatchRun } from '@/areas/detections/api';
import { DetectionsNav } from '@/areas/detections/components/DetectionsNav';
import {
  useCreateWatchQuery,
  useDisableWatchQuery,
  usePublishWatchQuery,
  useRunWatchQuery,
  useUpdateWatchQuery,
  useWatchQueries,
} from '@/areas/detections/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { GraphCanvas } from '@/components/GraphCanvas';
import { RecordTable } from '@/components/RecordTable';
import { Section } from '@/components/Section';
import { nodeTitle, type DrawEdge, type DrawNode } from '@/lib/graph';
import { when } from '@/lib/format';

const splitArgs = (text: string) => text.split(',').map((a) => a.trim()).filter(Boolean);

function Editor({ editing, onDone }: { editing: WatchQuery | null; onDone: () => void }) {
  const create = useCreateWatchQuery();
  const update = useUpdateWatchQuery();
  const [name, setName] = useState(editing?.name ?? '');
  const [query, setQuery] = useState(editing?.query ?? '');
  const [severity, setSeverity] = useState(editing?.severity ?? 'medium');
  const [action, setAction] = useState(editing?.on_match_action ?? '');
  const [args, setArgs] = useState((editing?.on_match_args ?? []).join(', '));
  const busy = create.isPending || update.isPending;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const body = { name, query, severity, on_match_action: action.trim(), on_match_args: splitArgs(args) };
    if (editing) update.mutate({ id: editing.id, body }, { onSuccess: onDone });
    else
      create.mutate(body, {
        onSuccess: () => {
          setName('');
          setQuery('');
          setArgs('');
          setAction('');
        },
      });
  };
  return (
    <form onSubmit={submit} aria-label={editing ? `Change ${editing.name}` : 'New watch query'}>
      <Stack gap="xs">
        <Group grow align="end">
          <TextInput label="Name" value={name} onChange={(e) => setName(e.currentTarget.value)} required />
          <Select label="Severity" data={[...SEVERITIES]} value={severity} onChange={(v) => setSeverity(v ?? 'medium')} allowDeselect={false} />
        </Group>
        <TextInput
          label="Query (nqql)"
          placeholder='hbi.hash_type = "sha256"'
          value={query}
          onChange={(e) => setQuery(e.currentTarget.value)}
          styles={{ input: { fontFamily: 'monospace' } }}
          required
        />
        <Group grow>
          <TextInput label="Action on matches" placeholder="none" value={action} onChange={(e) => setAction(e.currentTarget.value)} />
          <TextInput label="Action arguments" description="separated by commas" value={args} onChange={(e) => setArgs(e.currentTarget.value)} />
        </Group>
        <ErrorNote error={create.error ?? update.error} />
        <Group>
          <Button type="submit" loading={busy}>
            {editing ? 'Save changes' : 'Create watch query'}
          </Button>
          {editing && (
            <Button variant="default" onClick={onDone}>
              Cancel
            </Button>
          )}
        </Group>
      </Stack>
    </form>
  );
}

function RunResult({ run }: { run: WatchRun }) {
  const drawing = useMemo(() => {
    const nodes: DrawNode[] = run.subgraph.nodes.map((n) => ({ id: n.id, type: n.type_name ?? '', label: nodeTitle(n), tlp: n.tlp ?? 'white' }));
    const known = new Set(nodes.map((n) => n.id));
    const edges: DrawEdge[] = [];
    for (const e of run.subgraph.edges) {
      const from = e.from_node_id ?? e.edges?.from_node?.id ?? '';
      const to = e.to_node_id ?? e.edges?.to_node?.id ?? '';
      if (known.has(from) && known.has(to)) edges.push({ id: e.id, type: e.type_name, from, to });
    }
    return { nodes, edges };
  }, [run]);
  return (
    <Stack gap="xs">
      <Text data-testid="run-count">
        {run.match_count} node{run.match_count === 1 ? '' : 's'} found{run.subgraph.truncated ? ' (cut short)' : ''}
      </Text>
      {run.match_count > 0 && <GraphCanvas nodes={drawing.nodes} edges={drawing.edges} label="Watch query result" height={420} />}
    </Stack>
  );
}

function Publish({ bolo, onDone }: { bolo: WatchQuery; onDone: () => void }) {
  const consortia = useQuery(consortiumQueries.list());
  const publish = usePublishWatchQuery();
  const [picked, setPicked] = useState<string[]>([]);
  return (
    <Stack gap="xs" aria-label={`Publish ${bolo.name}`} role="group">
      <Text size="sm">
        Publish <b>{bolo.name}</b> as a watch list of these consortia (its query must also be a watch-list expression):
      </Text>
      <ErrorNote error={consortia.error ?? publish.error} />
      <Checkbox.Group value={picked} onChange={setPicked}>
        <Stack gap={4}>
          {(consortia.data ?? []).map((c) => (
            <Checkbox key={c.id} value={c.id} label={c.name} />
          ))}
        </Stack>
      </Checkbox.Group>
      {publish.data && (
        <Text data-testid="published" c="green.9">
          Published into {publish.data.published.length} consortium watch list{publish.data.published.length === 1 ? '' : 's'}.
        </Text>
      )}
      <Group>
        <Button size="xs" disabled={picked.length === 0} loading={publish.isPending} onClick={() => publish.mutate({ id: bolo.id, consortia: picked })}>
          Publish
        </Button>
        <Button size="xs" variant="default" onClick={onDone}>
          Close
        </Button>
      </Group>
    </Stack>
  );
}

export default function WatchQueries() {
  const me = useRequireSession();
  const list = useWatchQueries();
  const disable = useDisableWatchQuery();
  const enable = useUpdateWatchQuery();
  const run = useRunWatchQuery();
  const [editing, setEditing] = useState<WatchQuery | null>(null);
  const [publishing, setPublishing] = useState<WatchQuery | null>(null);
  const [ran, setRan] = useState<string>('');
  if (!me) return null;
  const ranName = list.data?.find((b) => b.id === ran)?.name;
  return (
    <Stack maw={1200}>
      <Title order={1} size="h2">
        Watch queries
      </Title>
      <DetectionsNav />
      <Section title={editing ? `Change ${editing.name}` : 'New watch query'}>
        <Editor key={editing?.id ?? 'new'} editing={editing} onDone={() => setEditing(null)} />
      </Section>
      <Section title="The organisation's watch queries">
        <ErrorNote error={disable.error ?? enable.error} />
        <RecordTable
          rows={list.data}
          error={list.error}
          empty="No watch query yet."
          hint="A watch query runs a query of the graph on its schedule and reports what it finds; the form above makes the first."
          testid="watch-queries"
          head={['Name', 'Query', 'Severity', 'Action', 'Last run', 'Matches', 'By', '']}
          keyOf={(b) => b.id}
          cells={(b) => (
            <>
              <Table.Td>
                {b.name} {!b.enabled && <Badge variant="outline" color="gray">disabled</Badge>}
              </Table.Td>
              <Table.Td>
                <Code>{b.query}</Code>
              </Table.Td>
              <Table.Td>{b.severity}</Table.Td>
              <Table.Td>{b.on_match_action ? `${b.on_match_action}${b.on_match_args?.length ? ` (${b.on_match_args.join(', ')})` : ''}` : '—'}</Table.Td>
              <Table.Td>{when(b.last_run_at, 'never')}</Table.Td>
              <Table.Td>
                {b.last_match_count ?? 0} / {b.total_match_count ?? 0}
              </Table.Td>
              <Table.Td>{b.attribution?.display}</Table.Td>
              <Table.Td>
                <Group gap={4} wrap="nowrap">
                  <Button size="xs" loading={run.isPending && run.variables === b.id} onClick={() => run.mutate(b.id, { onSuccess: () => setRan(b.id) })} aria-label={`Run ${b.name}`}>
                    Run
                  </Button>
                  <Button size="xs" variant="default" onClick={() => setEditing(b)} aria-label={`Change ${b.name}`}>
                    Change
                  </Button>
                  <Button size="xs" variant="default" onClick={() => setPublishing(b)} aria-label={`Publish ${b.name}`}>
                    Publish
                  </Button>
                  {b.enabled ? (
                    <Button size="xs" variant="default" onClick={() => disable.mutate(b.id)} aria-label={`Disable ${b.name}`}>
                      Disable
                    </Button>
                  ) : (
                    <Button size="xs" variant="default" onClick={() => enable.mutate({ id: b.id, body: { enabled: true } })} aria-label={`Enable ${b.name}`}>
                      Enable
                    </Button>
                  )}
                </Group>
              </Table.Td>
            </>
          )}
        />
        {publishing && <Publish key={publishing.id} bolo={publishing} onDone={() => setPublishing(null)} />}
      </Section>
      <ErrorNote error={run.error} />
      {run.data && ran && (
        <Section title={`Run of ${ranName ?? 'the watch query'}`}>
          <RunResult run={run.data} />
        </Section>
      )}
    </Stack>
  );
}
