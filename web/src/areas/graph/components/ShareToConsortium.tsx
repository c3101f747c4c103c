import { Button, Modal, Stack, Text } from '@mantine/core';
import { useState, type FormEvent } from 'react';
import { ShareOutcome } from '@/areas/consortium/components/ShareUndo';
import { ConsortiumPicker } from '@/areas/consortium/components/ConsortiumPicker';
import { useShareNode } from '@/areas/consortium/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import type { GraphNode } from '@/lib/types';

// Shares the node into one of the organisation's consortia; the outcome (the
// undo window, or the wait for a cluster owner) shows in the dialog.
export function ShareToConsortium({ node, onClose }: { node: GraphNode; onClose: () => void }) {
  const [target, setTarget] = useState<string | null>(null);
  const share = useShareNode();
  const result = share.data;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!target) return;
    share.mutate({ consortium: target, node: node.id });
  };
  return (
    <Modal opened onClose={onClose} title="Share to consortium">
      <form onSubmit={submit}>
        <Stack>
          <ConsortiumPicker label="Consortium" value={target} onChange={setTarget} required w={400} />
          <Text size="xs">The node as it is now goes to every other member after a short window in which you can undo it.</Text>
          <ErrorNote error={share.error} />
          {result && <ShareOutcome result={result} />}
          <Button type="submit" disabled={!target || !!result}>Share</Button>
        </Stack>
      </form>
    </Modal>
  );
}
