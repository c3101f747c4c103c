// One campaign of the dashboard: its counts, the TLP mix of its insights and
// the twelve-day histogram of their creation (oldest day first, UTC).
import { Anchor, Badge, Group, Paper, SimpleGrid, Stack, Text } from '@mantine/core';
import Link from 'next/link';
import { DayChart } from '@/components/DayChart';
import type { Rollup } from '../api';

const LEVELS = ['white', 'green', 'amber', 'red'] as const;

// The day `i` days after YYYY-MM-DD, as YYYY-MM-DD.
function dayAfter(start: string, i: number): string {
  const d = new Date(`${start}T00:00:00Z`);
  d.setUTCDate(d.getUTCDate() + i);
  return d.toISOString().slice(0, 10);
}

export function RollupCard({ r }: { r: Rollup }) {
  const points = r.activity_buckets.map((value, i) => ({ date: dayAfter(r.bucket_start_date, i), value }));
  return (
    <Paper withBorder p="md" data-testid="rollup" data-campaign={r.id}>
      <Stack gap="xs">
        <Group justify="space-between">
          <Anchor component={Link} href={`/campaigns/${r.id}/`} fw={600}>
            {r.name}
          </Anchor>
          <Badge variant="light">{r.impact}</Badge>
        </Group>
        <SimpleGrid cols={3}>
          <Text size="sm" data-testid="rollup-insights">
            {r.insights_count} insights
          </Text>
          <Text size="sm">{r.clusters_count} clusters</Text>
          <Text size="sm">{r.orgs_count} organisations</Text>
        </SimpleGrid>
        <Group gap="xs" data-testid="tlp-mix" aria-label="TLP mix">
          {LEVELS.map((l) => (
            <Text key={l} size="sm" data-level={l} data-count={r.tlp_mix[l]}>
              <Text span fw={600} tt="uppercase">
                {l}
              </Text>{' '}
              {r.tlp_mix[l]}
            </Text>
          ))}
        </Group>
        <DayChart title="Insights created, last twelve days" points={points} testid="histogram" />
      </Stack>
    </Paper>
  );
}
