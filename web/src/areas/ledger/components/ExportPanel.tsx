import { Button, Group, Paper, Select, Stack, Text, Title } from '@mantine/core';
import { useState } from 'react';
import { useConsortia } from '@/areas/consortium/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { saveFile } from '@/lib/download';
import { useLedgerExport } from '../hooks';

// The download of the whole ledger of one consortium of the organisation.
export function ExportPanel({ enabled }: { enabled: boolean }) {
  const list = useConsortia(enabled);
  const [chosen, setChosen] = useState<string | null>(null);
  const exporting = useLedgerExport();
  const [saved, setSaved] = useState('');

  function download() {
    if (!chosen) return;
    setSaved('');
    exporting.mutate(chosen, {
      onSuccess: ({ name, blob }) => {
        saveFile(blob, name);
        setSaved(name);
      },
    });
  }

  const options = (list.data ?? []).map((c) => ({ value: c.id, label: c.name }));
  return (
    <Paper withBorder p="md">
      <Stack>
        <Title order={2} size="h4">
          Consortium ledger export
        </Title>
        <Text size="sm" c="gray.7">
          Every entry of the consortium&apos;s ledger with its signed event and proof result, in one JSON file signed with
          this installation&apos;s key.
        </Text>
        {list.data && options.length === 0 && <Text size="sm">Your organisation belongs to no consortium yet.</Text>}
        {options.length > 0 && (
          <Group align="end">
            <Select label="Consortium" data={options} value={chosen} onChange={setChosen} w={320} />
            <Button onClick={() => void download()} loading={exporting.isPending} disabled={!chosen}>
              Download export
            </Button>
          </Group>
        )}
        {saved && (
          <Text size="sm" role="status" data-testid="export-saved">
            Saved {saved}
          </Text>
        )}
        <ErrorNote error={exporting.error ?? list.error} />
      </Stack>
    </Paper>
  );
}
