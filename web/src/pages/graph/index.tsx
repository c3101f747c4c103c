// The graph: nodes searched and filtered by type, label, TLP and properties,
// in pages; nodes created from the tenant's type definitions. The server
// searches, narrows, sorts, counts and pages: the page holds one page. Rows
// picked across pages, or every node that matches, take bulk actions.
import { Anchor, Badge, Button, Checkbox, Group, Pagination, Select, Stack, Table, Text, TextInput, Title } from '@mantine/core';
import Link from 'next/link';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { BulkActions } from '@/areas/graph/components/BulkActions';
import { CreateNode } from '@/areas/graph/components/CreateNode';
import { SelectAllMatching } from '@/areas/graph/components/SelectAllMatching';
import { exportNodesCsv, exportNodesStix } from '@/areas/graph/export';
import { useGraphWrite, useNodePage, useSchema, useTypeCounts } from '@/areas/graph/hooks';
import { useNodeSelection } from '@/areas/graph/selection';
import { ErrorNote } from '@/components/ErrorNote';
import { ExportButtons } from '@/components/ExportButtons';
import { LongValue } from '@/components/LongValue';
import { TlpBadge } from '@/components/TlpBadge';
import { TLP_LEVELS, nodeTitle } from '@/lib/graph';
import { when } from '@/lib/format';

const PAGE = 25;
const SORTS = [
  { value: '-created_at', label: 'Newest' },
  { value: 'created_at', label: 'Oldest' },
  { value: '-updated_at', label: 'Recently updated' },
  { value: 'type_name', label: 'Type' },
];

// What an empty list says to do next.
function emptyText(mayWrite: boolean, narrowed: boolean): string {
  if (narrowed) return '0 nodes: no node matches; clear a filter or search for something else.';
  return mayWrite ? '0 nodes: create one with "New node" or import a file.' : '0 nodes yet.';
}

export default function GraphPage() {
  const me = useRequireSession();
  const mayWrite = useGraphWrite();
  const schema = useSchema(!!me);
  const held = useTypeCounts(!!me);
  const [q, setQ] = useState('');
  const [search, setSearch] = useState('');
  const [type, setType] = useState<string | null>(null);
  const [tlp, setTlp] = useState<string | null>(null);
  const [labelText, setLabelText] = useState('');
  const [label, setLabel] = useState('');
  const [sort, setSort] = useState('-created_at');
  const [page, setPage] = useState(1);
  const [creating, setCreating] = useState(false);

  const filters = { q: search, type, tlp, label, sort };
  const listed = { ...filters, page, size: PAGE };
  const nodes = useNodePage(listed, !!me);
  const shown = nodes.data?.items ?? [];
  const total = nodes.data?.total ?? 0;
  const selection = useNodeSelection(listed, total);
  const pageIds = shown.map((n) => n.id);
  const pageSelected = pageIds.length > 0 && pageIds.every(selection.has);
  const pages = Math.max(1, Math.ceil(total / PAGE));

  if (!me) return null;
  // The types the graph holds, with their counts, then the schema's other types.
  const counted = held.data ?? [];
  const types = [
    ...counted.map((t) => ({ value: t.type, label: `${t.type} (${t.count.toLocaleString('en')})` })),
    ...(schema.data?.node_types ?? [])
      .filter((t) => !counted.some((c) => c.type === t.name))
      .map((t) => ({ value: t.name, label: `${t.name} (0)` })),
  ];
  if (type && !types.some((t) => t.value === type)) types.push({ value: type, label: type });
  return (
    <Stack>
      <Group justify="space-between">
        <Title order={1} size="h2">
          Graph
        </Title>
        {mayWrite && <Button onClick={() => setCreating(true)}>New node</Button>}
      </Group>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          setSearch(q.trim());
          setLabel(labelText.trim());
          setPage(1);
        }}
      >
        <Group align="end">
          <TextInput label="Search" data-search placeholder="values and properties" value={q} onChange={(e) => setQ(e.currentTarget.value)} />
          <Select label="Type" data={types} value={type} onChange={(v) => (setType(v), setPage(1))} clearable searchable placeholder="any" />
          <Select label="TLP" data={[...TLP_LEVELS]} value={tlp} onChange={(v) => (setTlp(v), setPage(1))} clearable placeholder="any" />
          <TextInput label="Label" placeholder="key=value" value={labelText} onChange={(e) => setLabelText(e.currentTarget.value)} />
          <Select
            label="Sort"
            data={SORTS}
            value={sort}
            onChange={(v) => (setSort(v ?? '-created_at'), setPage(1))}
            allowDeselect={false}
          />
          <Button type="submit" variant="default">
            Find
          </Button>
        </Group>
      </form>
      <ExportButtons testId="node-export" kinds={{ csv: (p) => exportNodesCsv(filters, p), stix: (p) => exportNodesStix(filters, p) }} />
      <ErrorNote error={nodes.error} />
      <Text size="sm" role="status">
        {nodes.isLoading ? 'Loading…' : total === 0 ? emptyText(mayWrite, !!(search || type || tlp || label)) : `${total} nodes`}
      </Text>
      {mayWrite && total > 0 && <SelectAllMatching selection={selection} pageSelected={pageSelected} pageSize={pageIds.length} total={total} />}
      {mayWrite && <BulkActions target={selection.target} titles={new Map(shown.map((n) => [n.id, nodeTitle(n)]))} onDone={selection.clear} />}
      <Table striped highlightOnHover data-testid="node-table">
        <Table.Thead>
          <Table.Tr>
            {mayWrite && (
              <Table.Th w={36}>
                <Checkbox aria-label="Select this page" checked={pageSelected} disabled={selection.all} onChange={(e) => selection.togglePage(pageIds, e.currentTarget.checked)} />
              </Table.Th>
            )}
            <Table.Th>Node</Table.Th>
            <Table.Th>Type</Table.Th>
            <Table.Th>TLP</Table.Th>
            <Table.Th>Labels</Table.Th>
            <Table.Th>Updated</Table.Th>
          </Table.Tr>
        </Table.Thead>
        <Table.Tbody>
          {shown.map((n) => (
            <Table.Tr key={n.id}>
              {mayWrite && (
                <Table.Td>
                  <Checkbox aria-label={`Select ${nodeTitle(n)}`} checked={selection.has(n.id)} disabled={selection.all} onChange={(e) => selection.toggle(n.id, e.currentTarget.checked)} />
                </Table.Td>
              )}
              <Table.Td>
                <LongValue value={nodeTitle(n)}>
                  <Anchor component={Link} href={`/graph/nodes/${n.id}/`}>
                    {nodeTitle(n)}
                  </Anchor>
                </LongValue>
              </Table.Td>
              <Table.Td>{n.type_name}</Table.Td>
              <Table.Td>
                <TlpBadge tlp={n.tlp} />
              </Table.Td>
              <Table.Td>
                {Object.entries(n.labels ?? {}).map(([k, v]) => (
                  <Badge key={k} variant="outline" color="dark" mr={4}>
                    {k}={v}
                  </Badge>
                ))}
              </Table.Td>
              <Table.Td>{when(n.updated_at)}</Table.Td>
            </Table.Tr>
          ))}
        </Table.Tbody>
      </Table>
      {pages > 1 && <Pagination total={pages} value={page} onChange={setPage} aria-label="Pages" />}
      <CreateNode open={creating} onClose={() => setCreating(false)} types={schema.data?.node_types ?? []} />
    </Stack>
  );
}
