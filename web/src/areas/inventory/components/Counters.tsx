// The counters of an import, link or match answer, and its warnings in the
// order the server gave them.
import { Alert, Group, List, Stack, Text } from '@mantine/core';

export function Counters({ result, testid }: { result: Record<string, unknown>; testid: string }) {
  const warnings = Array.isArray(result.warnings) ? (result.warnings as string[]) : [];
  const counts = Object.entries(result).filter(([, v]) => typeof v === 'number' || typeof v === 'boolean' || typeof v === 'string');
  return (
    <Stack gap="xs" data-testid={testid}>
      <Group gap="lg">
        {counts.map(([k, v]) => (
          <Text key={k} size="sm">
            {k.replace(/_/g, ' ')}: <b>{String(v)}</b>
          </Text>
        ))}
      </Group>
      {warnings.length > 0 && (
        <Alert color="yellow">
          <Text size="sm" fw={700}>
            {warnings.length} warning{warnings.length === 1 ? '' : 's'}
          </Text>
          <List size="sm" data-testid={`${testid}-warnings`}>
            {warnings.map((w, i) => (
              <List.Item key={i}>{w}</List.Item>
            ))}
          </List>
        </Alert>
      )}
    </Stack>
  );
}
