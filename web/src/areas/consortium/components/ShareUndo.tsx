// A share waiting for its undo window: the seconds left and the Undo button,
// then what became of it (on its way, or taken back); and the outcome of a share
// request, which either stages the share or waits for a cluster owner.
import { Alert, Button, Group, Text } from '@mantine/core';
import { useEffect, useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { isStaged, type ShareResult } from '../api';
import { useUndoShare } from '../hooks';
import { when } from '../model';

const secondsLeft = (until: string) => Math.max(0, Math.ceil((new Date(until).getTime() - Date.now()) / 1000));

export function ShareUndo({ pendingId, undoUntil }: { pendingId: string; undoUntil: string }) {
  const [left, setLeft] = useState(() => secondsLeft(undoUntil));
  const undoShare = useUndoShare();
  const undone = undoShare.isSuccess;
  useEffect(() => {
    if (undone || left === 0) return undefined;
    const t = window.setTimeout(() => setLeft(secondsLeft(undoUntil)), 250);
    return () => window.clearTimeout(t);
  }, [left, undone, undoUntil]);

  const undo = () => undoShare.mutate(pendingId);
  if (undone) {
    return (
      <Alert color="gray" role="status" data-testid="share-undone">
        Share taken back: nothing was sent.
      </Alert>
    );
  }
  return (
    <Alert color="indigo" role="status" data-testid="share-staged">
      <Group justify="space-between">
        <Text size="sm">
          {left > 0 ? `Shared — sent to the members in ${left} s unless you undo it.` : 'Shared: on its way to the members (see Deliveries).'}
        </Text>
        {left > 0 && (
          <Button size="xs" variant="default" onClick={undo}>
            Undo
          </Button>
        )}
      </Group>
      <ErrorNote error={undoShare.error} />
    </Alert>
  );
}

export function ShareOutcome({ result }: { result: ShareResult }) {
  if (isStaged(result)) return <ShareUndo key={result.pending_id} pendingId={result.pending_id} undoUntil={result.undo_until} />;
  return (
    <Alert color="yellow" role="status" data-testid="share-awaiting">
      The node lies in a cluster owned by another organisation: the share waits for its approval (until {when(result.expires_at)}).
    </Alert>
  );
}
