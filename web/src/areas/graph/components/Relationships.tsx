// A node's edges out and in: the edge type, its TLP and the node at the other
// end, from the same neighbourhood read the drawing starts from.
import { Anchor, Paper, Table, Text, Title } from '@mantine/core';
import Link from 'next/link';
import { ErrorNote } from '@/components/ErrorNote';
import { TlpBadge } from '@/components/TlpBadge';
import { nodeTitle } from '@/lib/graph';
import { useNeighbourhood } from '../hooks';
import { ArrowLeftIcon, ArrowRightIcon } from '@/components/Icons';

export function Relationships({ id }: { id: string }) {
  const parts = useNeighbourhood([id]);
  const mine = parts.data?.[0];
  const rows = mine
    ? [
        ...mine.outbound.map((v) => ({ dir: 'out' as const, v })),
        ...mine.inbound.map((v) => ({ dir: 'in' as const, v })),
      ]
    : [];
  return (
    <Paper withBorder p="md">
      <Title order={2} size="h4" mb="sm">
        Relationships
      </Title>
      <ErrorNote error={parts.error} />
      {parts.isLoading ? (
        <Text size="sm">Loading…</Text>
      ) : rows.length === 0 ? (
        <Text size="sm">No edges yet: add one with “New edge”.</Text>
      ) : (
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
            {rows.map(({ dir, v }) => (
              <Table.Tr key={`${dir}-${v.edge.id}`}>
                <Table.Td style={{ whiteSpace: 'nowrap' }}>
                  {dir === 'out' ? <>out <ArrowRightIcon size={14} /></> : <><ArrowLeftIcon size={14} /> in</>}
                </Table.Td>
                <Table.Td>{v.edge.type_name}</Table.Td>
                <Table.Td>
                  <TlpBadge tlp={v.edge.tlp} />
                </Table.Td>
                <Table.Td>
                  {v.node ? (
                    <Anchor component={Link} href={`/graph/nodes/${v.node.id}/`}>
                      {nodeTitle(v.node)}
                    </Anchor>
                  ) : (
                    'not visible to you'
                  )}
                </Table.Td>
                <Table.Td>{v.node?.type_name ?? ''}</Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      )}
    </Paper>
  );
}
