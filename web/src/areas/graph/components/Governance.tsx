// A cluster's governance as the ownership route answers it, and merging the
// cluster into another (the cluster's node is read again afterwards).
import { Button, Code, Group, Stack, Text, TextInput, Title } from '@mantine/core';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { useMergeCluster, useOwnership } from '../hooks';

export function Governance({ id, mayWrite }: { id: string; mayWrite: boolean }) {
  const own = useOwnership(id);
  const [target, setTarget] = useState('');
  const merge = useMergeCluster(id);
  const [done, setDone] = useState('');
  return (
    <Stack mt="md" gap="xs">
      <Title order={3} size="h5">Cluster governance</Title>
      {own.data && <Code block data-testid="governance">{JSON.stringify(own.data, null, 2)}</Code>}
      <ErrorNote error={own.error} />
      {mayWrite && (
        <Group align="end">
          <TextInput label="Merge into cluster (id)" value={target} onChange={(e) => setTarget(e.currentTarget.value)} />
          <Button
            variant="default"
            onClick={() => merge.mutate(target.trim(), { onSuccess: () => setDone('merged') })}
          >
            Merge
          </Button>
        </Group>
      )}
      {done && <Text role="status">{done}</Text>}
      <ErrorNote error={merge.error} />
    </Stack>
  );
}
