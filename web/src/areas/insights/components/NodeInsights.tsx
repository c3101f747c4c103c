// The insights panel of a node's page: the insights linked to the node.
import { Anchor, Paper, Stack, Text, Title } from '@mantine/core';
import Link from 'next/link';
import { TlpBadge } from '@/components/TlpBadge';
import { ErrorNote } from '@/components/ErrorNote';
import { useNodeInsights } from '../hooks';

export function NodeInsights({ node }: { node: string }) {
  const list = useNodeInsights(node, node !== '');
  return (
    <Paper withBorder p="md" data-testid="node-insights">
      <Title order={2} size="h4" mb="sm">
        Insights
      </Title>
      <ErrorNote error={list.error} />
      {list.data && list.data.length === 0 && <Text size="sm">No insight is linked to this node.</Text>}
      <Stack gap="xs">
        {(list.data ?? []).map((i) => (
          <Text key={i.id} size="sm">
            <TlpBadge tlp={i.tlp} />{' '}
            <Anchor component={Link} href={`/insights/${i.id}/`}>
              {i.title}
            </Anchor>
            {i.preview ? ` — ${i.preview}` : ''}
          </Text>
        ))}
      </Stack>
    </Paper>
  );
}
