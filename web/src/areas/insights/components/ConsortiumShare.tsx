// The share dialog of an insight: the consortium to share it into, then what
// the cascade did with the nodes its query finds (staged, waiting for a
// cluster owner, skipped, failed), and the undo that takes the insight out of
// the consortium again (nodes already staged go their own way: each has its
// own undo window on the consortium's page).
import { Alert, Button, Group, List, Modal, Select, SimpleGrid, Stack, Text } from '@mantine/core';
import { useState } from 'react';
import { useConsortia } from '@/areas/consortium/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { FigureCard } from '@/components/FigureCard';
import { lastError } from '@/lib/mutations';
import { useShareInsight, useUnshareInsight, type ShareAnswer } from '../consortium';

function CascadeCounts({ answer }: { answer: ShareAnswer }) {
  if (answer.cascade_error) return <Alert color="red">The insight is shared, but its nodes were not: {answer.cascade_error}</Alert>;
  const c = answer.cascade;
  if (!c) return null;
  return (
    <Stack gap="xs" data-testid="cascade">
      <SimpleGrid cols={5}>
        <FigureCard label="Found" value={c.nodes_total} testid="cascade-total" />
        <FigureCard label="Shared" value={c.nodes_shared} testid="cascade-shared" />
        <FigureCard label="Awaiting approval" value={c.nodes_awaiting_approval} testid="cascade-awaiting" />
        <FigureCard label="Skipped" value={c.nodes_skipped} testid="cascade-skipped" />
        <FigureCard label="Failed" value={c.nodes_failed} testid="cascade-failed" />
      </SimpleGrid>
      {c.query_unavailable && <Text size="sm">The insight has no query that could run, so no node was shared.</Text>}
      {(c.failure_messages ?? []).length > 0 && (
        <List size="sm" data-testid="cascade-failures">
          {(c.failure_messages ?? []).map((m) => (
            <List.Item key={m}>{m}</List.Item>
          ))}
        </List>
      )}
    </Stack>
  );
}

export function ConsortiumShare({ id, sharedInto }: { id: string; sharedInto?: string }) {
  const [open, setOpen] = useState(false);
  const [consortium, setConsortium] = useState<string | null>(null);
  const consortia = useConsortia(open);
  const share = useShareInsight(id);
  const unshare = useUnshareInsight(id);
  const options = (consortia.data ?? []).map((c) => ({ value: c.id, label: c.name }));
  const close = () => {
    setOpen(false);
    share.reset();
    unshare.reset();
  };
  return (
    <>
      <Group>
        <Button variant="default" onClick={() => setOpen(true)}>
          Share into a consortium
        </Button>
        {sharedInto && <Text size="sm" data-testid="shared-into">Shared into {sharedInto}</Text>}
      </Group>
      <Modal opened={open} onClose={close} title="Share into a consortium" size="lg">
        <Stack>
          <Select label="Consortium" data={options} value={consortium} onChange={setConsortium} placeholder="Choose one" />
          <Group>
            <Button disabled={!consortium} loading={share.isPending} onClick={() => consortium && share.mutate(consortium)}>
              Share
            </Button>
          </Group>
          <ErrorNote error={lastError(share, unshare)} />
          {share.data && !unshare.isSuccess && (
            <Stack data-testid="share-result">
              <CascadeCounts answer={share.data} />
              <Group justify="space-between">
                <Text size="sm">The insight is shared into the consortium.</Text>
                <Button variant="default" size="xs" loading={unshare.isPending} onClick={() => unshare.mutate()}>
                  Undo
                </Button>
              </Group>
            </Stack>
          )}
          {unshare.isSuccess && (
            <Alert color="gray" role="status" data-testid="share-undone">
              The insight is out of the consortium again; nodes shared before stay shared.
            </Alert>
          )}
        </Stack>
      </Modal>
    </>
  );
}
