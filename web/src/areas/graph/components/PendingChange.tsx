// One change to an owned cluster waiting for review: approve (anyway, once it
// proved stale) or reject with a reason.
import { Button, Code, Group, Paper, Stack, Text, TextInput } from '@mantine/core';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { ApiError } from '@/lib/api';
import type { PendingChange } from '../api';
import { useDecideChange, type Decision } from '../hooks';
import { when } from '@/lib/format';

export function Change({ c }: { c: PendingChange }) {
  const [reason, setReason] = useState('');
  const [stale, setStale] = useState(false);
  const decision = useDecideChange();
  const decide = (d: Decision) =>
    decision.mutate(d, {
      onError: (e) => {
        if (e instanceof ApiError && e.body.stale === true) setStale(true);
      },
    });
  return (
    <Paper withBorder p="md">
      <Stack gap="xs">
        <Text fw={600}>
          {c.change_type ?? 'change'} of {c.edges?.target_node?.type_name ?? 'node'} {c.edges?.target_node?.id}
        </Text>
        <Text size="sm">
          by {c.edges?.actor?.username ?? c.edges?.actor?.email ?? 'unknown'} at {when(c.created_at)}
        </Text>
        <Code block>{JSON.stringify(c.change_details, null, 2)}</Code>
        <Group align="end">
          <Button onClick={() => decide({ id: c.id, approve: true, force: false })}>Approve</Button>
          {stale && (
            <Button color="orange" onClick={() => decide({ id: c.id, approve: true, force: true })}>
              Approve anyway
            </Button>
          )}
          <TextInput label="Reason" value={reason} onChange={(e) => setReason(e.currentTarget.value)} />
          <Button variant="default" onClick={() => decide({ id: c.id, approve: false, reason })}>
            Reject
          </Button>
        </Group>
        <ErrorNote error={decision.error} />
      </Stack>
    </Paper>
  );
}
