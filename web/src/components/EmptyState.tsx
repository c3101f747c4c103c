// What an empty list would hold and how to add its first entry, in place of
// column heads over no rows.
import { Group, Paper, Stack, Text } from '@mantine/core';
import type { ReactNode } from 'react';

export function EmptyState({ title, children, action, testid = 'empty-state' }: { title: string; children?: ReactNode; action?: ReactNode; testid?: string }) {
  return (
    <Paper withBorder p="md" bg="var(--mantine-color-default-hover)" data-testid={testid} data-empty="true">
      <Stack gap={4}>
        <Text fw={600}>{title}</Text>
        {children && <Text size="sm">{children}</Text>}
        {action && <Group mt={4}>{action}</Group>}
      </Stack>
    </Paper>
  );
}
