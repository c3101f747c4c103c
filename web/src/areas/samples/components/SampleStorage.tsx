// The organisation's sample storage switch: whether malware samples may be
// stored for its graph nodes. Organisation administrators change it.
import { Paper, Switch, Text, Title } from '@mantine/core';
import { ErrorNote } from '@/components/ErrorNote';
import { useSampleStorage, useSetSampleStorage } from '../hooks';

export function SampleStorage({ manage }: { manage: boolean }) {
  const storage = useSampleStorage(true);
  const set = useSetSampleStorage();
  return (
    <Paper withBorder p="md">
      <Title order={2} size="h4" mb="sm">
        Malware samples
      </Title>
      <Switch
        label="Store malware samples attached to graph nodes"
        checked={storage.data?.enabled ?? false}
        disabled={!manage || !storage.data || set.isPending}
        onChange={(e) => set.mutate(e.currentTarget.checked)}
      />
      <Text size="sm" mt="xs">
        Samples are kept encrypted; each is handed out as a password archive.
      </Text>
      <ErrorNote error={storage.error ?? set.error} />
    </Paper>
  );
}
