// The line above a paged list that widens a selection of the whole page to
// every node the filters match, and says when that is what is selected.
import { Button, Group, Text } from '@mantine/core';
import type { NodeSelection } from '../selection';

export function SelectAllMatching(p: { selection: NodeSelection; pageSelected: boolean; pageSize: number; total: number }) {
  const { selection: s } = p;
  const total = p.total.toLocaleString('en');
  if (s.all) {
    return (
      <Group gap="xs" data-testid="selection-scope">
        <Text size="sm">All {total} matching nodes are selected.</Text>
        <Button size="compact-sm" variant="subtle" onClick={s.clear}>
          Clear selection
        </Button>
      </Group>
    );
  }
  if (s.picked.size === 0) return null;
  return (
    <Group gap="xs" data-testid="selection-scope">
      <Text size="sm">
        {s.picked.size.toLocaleString('en')} selected{p.pageSelected && s.picked.size === p.pageSize ? ' on this page' : ''}.
      </Text>
      {p.total > s.picked.size && (
        <Button size="compact-sm" variant="subtle" onClick={s.selectAll}>
          Select all {total} matching
        </Button>
      )}
      <Button size="compact-sm" variant="subtle" onClick={s.clear}>
        Clear selection
      </Button>
    </Group>
  );
}
