// Changes to owned clusters waiting for the owners' review: approve or reject.
import { Alert, Button, Code, Group, Paper, Stack, Text, TextInput, Title } from '@mantine/core';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { api, ApiError } from '@/lib/api';
import { useRequireSession } from '@/lib/session';

interface PendingChange {
  id: string;
  created_at: string;
  change_type?: string;
  change_details?: unknown;
  review_status?: string;
  edges?: { target_node?: { id: string; type_name?: string }; cluster?: { id: string }; actor?: { email?: string; username?: string } };
}

function Change({ c }: { c: PendingChange }) {
  const qc = useQueryClient();
  const [reason, setReason] = useState('');
  const [error, setError] = useState<unknown>(null);
  const [stale, setStale] = useState(false);
  async function decide(path: string, body?: unknown) {
    setError(null);
    try {
      await api.post(path, body);
      await qc.invalidateQueries({ queryKey: ['pending-changes'] });
    } catch (e) {
      if (e instanceof ApiError && e.body.stale === true) setStale(true);
      setError(e);
    }
  }
  return (
    <Paper withBorder p="md">
      <Stack gap="xs">
        <Text fw={600}>
          {c.change_type ?? 'change'} of {c.edges?.target_node?.type_name ?? 'node'} {c.edges?.target_node?.id}
        </Text>
        <Text size="sm">
          by {c.edges?.actor?.username ?? c.edges?.actor?.email ?? 'unknown'} at {new Date(c.created_at).toLocaleString()}
        </Text>
        <Code block>{JSON.stringify(c.change_details, null, 2)}</Code>
        <Group align="end">
          <Button onClick={() => decide(`/pending-changes/${c.id}/approve/`)}>Approve</Button>
          {stale && (
            <Button color="orange" onClick={() => decide(`/pending-changes/${c.id}/approve/?force=true`)}>
              Approve anyway
            </Button>
          )}
          <TextInput label="Reason" value={reason} onChange={(e) => setReason(e.currentTarget.value)} />
          <Button variant="default" onClick={() => decide(`/pending-changes/${c.id}/reject/`, reason ? { reason } : undefined)}>
            Reject
          </Button>
        </Group>
        <ErrorNote error={error} />
      </Stack>
    </Paper>
  );
}

export default function PendingPage() {
  const me = useRequireSession();
  const list = useQuery({
    queryKey: ['pending-changes'],
    queryFn: () => api.get<{ changes: PendingChange[]; count: number }>('/pending-changes/'),
    enabled: !!me,
  });
  if (!me) return null;
  return (
    <Stack maw={900}>
      <Title order={1} size="h2">
        Pending changes
      </Title>
      <ErrorNote error={list.error} />
      {list.data && list.data.count === 0 && <Alert color="gray">No change waits for your review.</Alert>}
      {(list.data?.changes ?? []).map((c) => (
        <Change key={c.id} c={c} />
      ))}
    </Stack>
  );
}
