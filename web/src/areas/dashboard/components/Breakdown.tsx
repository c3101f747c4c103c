// The indicator breakdown of the tenant, or of one of its consortia picked
// from the list (every member's nodes).
import { Group, NativeSelect, Paper, SimpleGrid, Text } from '@mantine/core';
import { useState } from 'react';
import { useConsortia } from '@/areas/consortium/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { FigureCard } from '@/components/FigureCard';
import { useBreakdown } from '../hooks';

export function Breakdown() {
  const [consortium, setConsortium] = useState('');
  const list = useConsortia(true);
  const b = useBreakdown(consortium, true);
  return (
    <Paper withBorder p="md" data-testid="breakdown">
      <Group justify="space-between" mb="sm">
        <Text fw={600}>Indicator breakdown</Text>
        <NativeSelect
          aria-label="Scope of the breakdown"
          value={consortium}
          onChange={(e) => setConsortium(e.currentTarget.value)}
          data={[{ value: '', label: 'My organisation' }, ...(list.data ?? []).map((c) => ({ value: c.id, label: c.name }))]}
        />
      </Group>
      <ErrorNote error={b.error} />
      {b.data && (
        <SimpleGrid cols={{ base: 2, sm: 4 }}>
          <FigureCard label="Nodes" value={b.data.total_nodes} testid="breakdown-total" />
          <FigureCard label="Host indicators" value={b.data.hbi} />
          <FigureCard label="Network indicators" value={b.data.nbi} />
          <FigureCard label="New in 7 days" value={b.data.nodes_last_7d} />
        </SimpleGrid>
      )}
    </Paper>
  );
}
