// A list read from the server: its failure, what it would hold while it is empty, else a
// striped table with one row per record under the given column heads.
import { Table } from '@mantine/core';
import type { ReactNode } from 'react';
import { EmptyState } from '@/components/EmptyState';
import { ErrorNote } from '@/components/ErrorNote';

interface Props<T> {
  rows: T[] | undefined;
  error?: unknown;
  empty: string;
  // How the first record comes about, and a control that starts it.
  hint?: ReactNode;
  action?: ReactNode;
  testid: string;
  head: string[];
  keyOf: (r: T, i: number) => string;
  cells: (r: T) => ReactNode;
}

export function RecordTable<T>({ rows, error, empty, hint, action, testid, head, keyOf, cells }: Props<T>) {
  return (
    <>
      <ErrorNote error={error} />
      {rows && rows.length === 0 && (
        <EmptyState title={empty} action={action}>
          {hint}
        </EmptyState>
      )}
      {!!rows?.length && (
        <Table striped data-testid={testid}>
          <Table.Thead>
            <Table.Tr>
              {head.map((h) => (
                <Table.Th key={h}>{h}</Table.Th>
              ))}
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {rows.map((r, i) => (
              <Table.Tr key={keyOf(r, i)}>{cells(r)}</Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      )}
    </>
  );
}
