// Changes to owned clusters waiting for the owners' review: approve or reject.
import { Alert, Stack, Title } from '@mantine/core';
import { useRequireSession } from '@/areas/account/hooks';
import { Change } from '@/areas/graph/components/PendingChange';
import { usePendingChanges } from '@/areas/graph/hooks';
import { ErrorNote } from '@/components/ErrorNote';

export default function PendingPage() {
  const me = useRequireSession();
  const list = usePendingChanges(!!me);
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
