// The CI run of a submitted YARA rule: its state, the commit that holds the
// rule, each check run with its annotations, and where the outside validator
// stands with it.
import { Anchor, Badge, Code, Group, List, Stack, Table, Text } from '@mantine/core';
import type { Submission } from '../api';

const COLOURS: Record<string, string> = {
  queued: 'gray.7',
  running: 'blue.9',
  success: 'teal.9',
  failure: 'red.9',
  pending: 'orange.9',
  error: 'red.9',
};

export function CiPanel({ s }: { s: Submission }) {
  if (!s.ci_status) return null;
  const sum = s.ci_summary;
  const sha = s.ci_commit_sha || sum?.commit_sha || '';
  return (
    <Stack gap={4} mt="xs" data-testid="ci-panel">
      <Group gap="xs">
        <Text size="sm">CI</Text>
        <Badge color={COLOURS[s.ci_status] ?? 'gray.7'} data-testid="ci-status">
          {s.ci_status}
        </Badge>
        {sha && (
          <Text size="sm" data-testid="ci-commit">
            commit{' '}
            {sum?.commit_url ? (
              <Anchor href={sum.commit_url} target="_blank" rel="noreferrer">
                <Code>{sha.slice(0, 12)}</Code>
              </Anchor>
            ) : (
              <Code>{sha.slice(0, 12)}</Code>
            )}
            {s.ci_path ? ` · ${s.ci_path}` : ''}
          </Text>
        )}
      </Group>
      {sum?.error && (
        <Text size="sm" c="red" data-testid="ci-error" style={{ overflowWrap: 'anywhere' }}>
          {sum.error}
        </Text>
      )}
      {sum?.checks && sum.checks.length > 0 && (
        <Table data-testid="ci-checks" withTableBorder>
          <Table.Thead>
            <Table.Tr>
              <Table.Th>Check</Table.Th>
              <Table.Th>Status</Table.Th>
              <Table.Th>Result</Table.Th>
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {sum.checks.map((c, i) => (
              <Table.Tr key={`${c.name}-${i}`}>
                <Table.Td>{c.html_url ? <Anchor href={c.html_url}>{c.name}</Anchor> : c.name}</Table.Td>
                <Table.Td>{c.conclusion || c.status}</Table.Td>
                <Table.Td>
                  {c.title && c.title !== c.name && <Text size="sm">{c.title}</Text>}
                  {c.summary && <Text size="sm">{c.summary}</Text>}
                  {c.annotations && c.annotations.length > 0 && (
                    <List size="sm" data-testid="ci-annotations">
                      {c.annotations.map((a, j) => (
                        <List.Item key={j}>
                          {a.path}:{a.start_line} {a.annotation_level}: {a.message}
                        </List.Item>
                      ))}
                    </List>
                  )}
                </Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      )}
      <Text size="sm" data-testid="validator-status">
        Validator: {s.svc_job_status || (s.ci_status === 'success' ? 'not sent' : 'waits for a green run')}
      </Text>
    </Stack>
  );
}
