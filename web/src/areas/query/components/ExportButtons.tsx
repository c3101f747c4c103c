// Export of a query's whole result, fetched page by page into a file.
import { Button, Group, Text } from '@mantine/core';
import { useMutation } from '@tanstack/react-query';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { exportCsv, exportStix } from '../export';

export interface Ran {
  query: string;
  params: Record<string, unknown>;
}

export function ExportButtons({ ran }: { ran: Ran }) {
  const [rows, setRows] = useState(0);
  const run = useMutation({
    mutationFn: ({ kind }: { kind: 'csv' | 'stix' }) => {
      setRows(0);
      return (kind === 'csv' ? exportCsv : exportStix)(ran.query, ran.params, setRows);
    },
  });
  const what = run.variables?.kind === 'stix' ? 'STIX objects' : 'rows';
  return (
    <Group gap="xs" data-testid="query-export">
      <Button variant="default" size="xs" onClick={() => run.mutate({ kind: 'csv' })} loading={run.isPending && run.variables?.kind === 'csv'} disabled={run.isPending}>
        Export CSV
      </Button>
      <Button variant="default" size="xs" onClick={() => run.mutate({ kind: 'stix' })} loading={run.isPending && run.variables?.kind === 'stix'} disabled={run.isPending}>
        Export STIX
      </Button>
      {(run.isPending || run.isSuccess) && (
        <Text size="sm" role="status" data-testid="export-progress">
          {run.isPending ? `${rows} ${what} written…` : run.data === null ? 'Export cancelled.' : `Exported ${run.data} ${what}.`}
        </Text>
      )}
      <ErrorNote error={run.error} />
    </Group>
  );
}
