// A node's edges out or in, a page at a time: the edge type, its TLP and the
// node at the other end. The server pages and narrows by edge type and by the
// type of the node at the far end, so a node with thousands of edges costs one
// page.
import { Anchor, Group, Pagination, Paper, SegmentedControl, Select, Table, Text, Title } from '@mantine/core';
import Link from 'next/link';
import { useEffect, useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { ExportButtons } from '@/components/ExportButtons';
import { LongValue } from '@/components/LongValue';
import { TlpBadge } from '@/components/TlpBadge';
import { nodeTitle } from '@/lib/graph';
import { exportRelationsCsv } from '../export';
import { useDegree, useRelations, useSchema, useTypeCounts } from '../hooks';
import { ArrowLeftIcon, ArrowRightIcon } from '@/components/Icons';

const PAGE = 25;

export function Relationships({ id }: { id: string }) {
  const degree = useDegree(id);
  const schema = useSchema();
  const held = useTypeCounts();
  const [dir, setDir] = useState<'out' | 'in' | null>(null);
  const [type, setType] = useState<string | null>(null);
  const [farType, setFarType] = useState<string | null>(null);
  const [page, setPage] = useState(1);
  // Edges out are asked for at once; a node with none shows its edges in.
  const way = dir ?? (degree.data && degree.data.out === 0 && degree.data.in > 0 ? 'in' : 'out');
  const rel = useRelations(
    { node: id, dir: way, type: type ?? undefined, farType: farType ?? undefined, limit: PAGE, offset: (page - 1) * PAGE },
  );
  // The edge types seen on any page are offered, with the schema's.
  const [seen, setSeen] = useState<string[]>([]);
  useEffect(() => {
    setDir(null);
    setType(null);
    setFarType(null);
    setPage(1);
    setSeen([]);
  }, [id]);
  const rows = rel.data?.items ?? [];
  useEffect(() => {
    const fresh = (rel.data?.items ?? []).map((r) => r.edge.type_name).filter((t) => !seen.includes(t));
    if (fresh.length) setSeen([...seen, ...new Set(fresh)]);
  }, [rel.data, seen]);
  const total = rel.data?.total ?? 0;
  const pages = Math.max(1, Math.ceil(total / PAGE));
  const edgeTypes = [...new Set([...(schema.data?.edge_types ?? []).map((t) => t.name), ...seen, ...(type ? [type] : [])])].sort();
  const nodeTypes = [...new Set([...(held.data ?? []).map((t) => t.type), ...(schema.data?.node_types ?? []).map((t) => t.name), ...(farType ? [farType] : [])])].sort();
  const narrowed = !!(type || farType);
  const d = degree.data;

  return (
    <Paper withBorder p="md" style={{ minWidth: 0 }}>
      <Title order={2} size="h4" mb="sm">
        Relationships
      </Title>
      <ErrorNote error={degree.error ?? rel.error} />
      {!d ? (
        <Text size="sm">Loading…</Text>
      ) : d.out + d.in === 0 ? (
        <Text size="sm">No edges yet: add one with “New edge”.</Text>
      ) : (
        <>
          <Group align="end" mb="sm">
            <SegmentedControl
              aria-label="Direction"
              value={way ?? 'out'}
              onChange={(v) => (setDir(v as 'out' | 'in'), setPage(1))}
              data={[
                { value: 'out', label: `Out (${d.out.toLocaleString('en')})` },
                { value: 'in', label: `In (${d.in.toLocaleString('en')})` },
              ]}
            />
            <Select label="Edge type" data={edgeTypes} value={type} onChange={(v) => (setType(v), setPage(1))} clearable searchable placeholder="any" />
            <Select label="Other end's type" data={nodeTypes} value={farType} onChange={(v) => (setFarType(v), setPage(1))} clearable searchable placeholder="any" />
            <ExportButtons testId="relationships-export" kinds={{ csv: (p) => exportRelationsCsv(id, { type: type ?? undefined, farType: farType ?? undefined }, p) }} />
          </Group>
          <Text size="sm" role="status" data-testid="relationships-count">
            {rel.isLoading
              ? 'Loading…'
              : total === 0
                ? narrowed
                  ? 'No edge matches; clear a filter.'
                  : 'No edges this way.'
                : `${Math.min(total, (page - 1) * PAGE + 1).toLocaleString('en')}–${Math.min(total, page * PAGE).toLocaleString('en')} of ${total.toLocaleString('en')} edges`}
          </Text>
          {rows.length > 0 && (
            <Table data-testid="relationships" striped>
              <Table.Thead>
                <Table.Tr>
                  <Table.Th>Direction</Table.Th>
                  <Table.Th>Edge type</Table.Th>
                  <Table.Th>TLP</Table.Th>
                  <Table.Th>Other end</Table.Th>
                  <Table.Th>Its type</Table.Th>
                </Table.Tr>
              </Table.Thead>
              <Table.Tbody>
                {rows.map(({ dir: rd, edge, node }) => (
                  <Table.Tr key={`${rd}-${edge.id}`}>
                    <Table.Td style={{ whiteSpace: 'nowrap' }}>
                      {rd === 'out' ? <>out <ArrowRightIcon size={14} /></> : <><ArrowLeftIcon size={14} /> in</>}
                    </Table.Td>
                    <Table.Td>{edge.type_name}</Table.Td>
                    <Table.Td>
                      <TlpBadge tlp={edge.tlp} />
                    </Table.Td>
                    <Table.Td>
                      {node ? (
                        <LongValue value={nodeTitle(node)}>
                          <Anchor component={Link} href={`/graph/nodes/${node.id}/`}>
                            {nodeTitle(node)}
                          </Anchor>
                        </LongValue>
                      ) : (
                        'not visible to you'
                      )}
                    </Table.Td>
                    <Table.Td>{node?.type_name ?? ''}</Table.Td>
                  </Table.Tr>
                ))}
              </Table.Tbody>
            </Table>
          )}
          {pages > 1 && <Pagination mt="sm" total={pages} value={page} onChange={setPage} aria-label="Relationship pages" />}
        </>
      )}
    </Paper>
  );
}
