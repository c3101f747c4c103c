import { Button, Group, Text } from '@mantine/core';
import { ErrorNote } from '@/components/ErrorNote';
import { useDismissMissed, useMissed } from '../hooks';
import { Section } from './Section';

// What this installation missed of the consortium while it was away.
export function Missed({ id }: { id: string }) {
  const missed = useMissed();
  const dismissing = useDismissMissed();
  const entry = missed.data?.[id];
  if (!entry) return null;
  const dismiss = () => dismissing.mutate(id);
  return (
    <Section title="Missed shares">
      <Group justify="space-between">
        <Text size="sm" data-testid="missed-data">
          {entry.count} share{entry.count === 1 ? '' : 's'} missed from {entry.senders.length} sender
          {entry.senders.length === 1 ? '' : 's'} since sequence {entry.since_seq}.
        </Text>
        <Button size="xs" variant="default" onClick={dismiss}>
          Dismiss
        </Button>
      </Group>
      <ErrorNote error={dismissing.error} />
    </Section>
  );
}
