// Buttons that export a whole list into a file, page by page (lib/export.ts),
// with the rows written so far while it runs and the count at the end.
import { Button, Group, Text } from '@mantine/core';
import { useMutation } from '@tanstack/react-query';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';

type Run = (onProgress: (rows: number) => void) => Promise<number | null>;

export interface ExportKinds {
  csv?: Run;
  stix?: Run;
}

export function ExportButtons({ kinds, testId }: { kinds: ExportKinds; testId: string }) {
  const [rows, setRows] = useState(0);
  const run = useMutation({
    mutationFn: ({ kind }: { kind: keyof ExportKinds }) => {
      setRows(0);
      return kinds[kind]!(setRows);
    },
  });
  const what = run.variables?.kind === 'stix' ? 'STIX objects' : 'rows';
  const button = (kind: keyof ExportKinds, label: string) =>
    kinds[kind] && (
      <Button variant="default" size="xs" onClick={() => run.mutate({ kind })} loading={run.isPending && run.variables?.kind === kind} disabled={run.isPending}>
        {label}
      </Button>
    );
  return (
    <Group gap="xs" data-testid={testId}>
      {button('csv', 'Export CSV')}
      {button('stix', 'Export STIX')}
      {(run.isPending || run.isSuccess) && (
        <Text size="sm" role="status" data-testid="export-progress">
          {run.isPending ? `${rows} ${what} written…` : run.data === null ? 'Export cancelled.' : `Exported ${run.data} ${what}.`}
        </Text>
      )}
      <ErrorNote error={run.error} />
    </Group>
  );
}
