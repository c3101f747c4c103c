// One figure of a dashboard with its label and a line of detail.
import { Paper, Text } from '@mantine/core';

export function FigureCard({ label, value, detail, testid }: { label: string; value: number | string; detail?: string; testid?: string }) {
  return (
    <Paper withBorder p="sm" data-testid={testid}>
      <Text size="xs" c="dimmed" tt="uppercase">
        {label}
      </Text>
      <Text size="xl" fw={700} data-testid={testid ? `${testid}-value` : undefined}>
        {value}
      </Text>
      {detail && <Text size="xs">{detail}</Text>}
    </Paper>
  );
}
