// The nodes of a query's answer as a table that draws only the rows in view:
// a fixed row height, a scrolled box, and room kept above and below the rows
// drawn, so ten thousand rows cost what forty do. Rows are striped by their
// place in the answer, not in the page, so the stripes stay put as it scrolls.
import { Checkbox, Table, Text } from '@mantine/core';
import Link from 'next/link';
import { memo, useState } from 'react';
import { TlpBadge } from '@/components/TlpBadge';
import { LongValue } from '@/components/LongValue';
import { nodeTitle } from '@/lib/graph';
import type { NodeSelection } from '@/areas/graph/selection';
import type { QueryAnswer } from '../api';

const ROW = 36; // px, every row alike
const VIEW = 540; // px of rows in view at most
const SPARE = 10; // rows drawn beyond each edge of the view

const cell = { whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis', paddingBlock: 0 } as const;

// `selection`, when given: a column of boxes that pick rows for bulk actions.
export const ResultTable = memo(function ResultTable({ answer, selection }: { answer: QueryAnswer; selection?: NodeSelection }) {
  const rows = answer.nodes;
  const cols = selection ? 5 : 4;
  const every = selection && rows.length > 0 && selection.picked.size === rows.length;
  const [top, setTop] = useState(0);
  const height = Math.min(VIEW, rows.length * ROW);
  const first = Math.max(0, Math.floor(top / ROW) - SPARE);
  const last = Math.min(rows.length, Math.ceil((top + VIEW) / ROW) + SPARE);
  const shown = rows.slice(first, last);
  return (
    <div
      role="region"
      aria-label="Result rows"
      tabIndex={0}
      data-testid="result-scroll"
      onScroll={(e) => setTop(e.currentTarget.scrollTop)}
      // The head stays in place above the rows' box.
      style={{ overflow: 'auto', maxHeight: height + ROW + 2, minWidth: 0 }}
    >
      <Table data-testid="result-table" aria-rowcount={rows.length + 1} layout="fixed" miw={480} stickyHeader>
        <Table.Thead>
          <Table.Tr aria-rowindex={1}>
            {selection && (
              <Table.Th w={36}>
                <Checkbox aria-label="Select every row" checked={!!every} onChange={(e) => selection.togglePage(rows.map((n) => n.id), e.currentTarget.checked)} />
              </Table.Th>
            )}
            <Table.Th w="46%">Node</Table.Th>
            <Table.Th w="20%">Type</Table.Th>
            <Table.Th w="18%">TLP</Table.Th>
            <Table.Th w="16%">Out / in</Table.Th>
          </Table.Tr>
        </Table.Thead>
        <Table.Tbody>
          {first > 0 && (
            <tr aria-hidden="true" style={{ height: first * ROW }}>
              <td colSpan={cols} />
            </tr>
          )}
          {shown.map((n, i) => (
            <Table.Tr key={n.id} aria-rowindex={first + i + 2} style={{ height: ROW, background: (first + i) % 2 ? undefined : 'var(--mantine-color-gray-0)' }}>
              {selection && (
                <Table.Td style={cell}>
                  <Checkbox aria-label={`Select ${nodeTitle(n)}`} checked={selection.has(n.id)} onChange={(e) => selection.toggle(n.id, e.currentTarget.checked)} />
                </Table.Td>
              )}
              <Table.Td style={cell}>
                <LongValue value={nodeTitle(n)} truncate>
                  <Link href={`/graph/nodes/${n.id}/`}>{nodeTitle(n)}</Link>
                </LongValue>
              </Table.Td>
              <Table.Td style={cell}>{n.type_name}</Table.Td>
              <Table.Td style={cell}>
                <TlpBadge tlp={n.tlp} />
              </Table.Td>
              <Table.Td style={cell}>
                {answer.node_degrees[n.id]?.out ?? 0} / {answer.node_degrees[n.id]?.in ?? 0}
              </Table.Td>
            </Table.Tr>
          ))}
          {last < rows.length && (
            <tr aria-hidden="true" style={{ height: (rows.length - last) * ROW }}>
              <td colSpan={cols} />
            </tr>
          )}
        </Table.Tbody>
      </Table>
      {rows.length === 0 && (
        <Text size="sm" p="sm">
          No nodes.
        </Text>
      )}
    </div>
  );
});
