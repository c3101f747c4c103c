// The calendar of the user's insights: one square per UTC day, darker with more.
import { Group, Paper, Text, Title, Tooltip } from '@mantine/core';
import { useInsightActivity } from '../hooks';

export function ActivityCalendar({ enabled }: { enabled: boolean }) {
  const a = useInsightActivity(182, enabled);
  if (!a.data) return null;
  const { days, max, total } = a.data;
  const shade = (n: number) => (n === 0 ? '#e9ecef' : n * 3 > max * 2 ? '#1b3a8a' : n * 3 > max ? '#4263eb' : '#91a7ff');
  return (
    <Paper withBorder p="md" data-testid="activity">
      <Title order={2} size="h4" mb="xs">
        Your insights by day
      </Title>
      <Text size="sm" mb="xs">
        {total} in the last {days.length} days
      </Text>
      <Group gap={2} maw={720}>
        {days.map((d) => (
          <Tooltip key={d.date} label={`${d.date}: ${d.count}`}>
            <div
              role="img"
              aria-label={`${d.date}: ${d.count}`}
              data-date={d.date}
              data-count={d.count}
              style={{ width: 10, height: 10, borderRadius: 2, background: shade(d.count) }}
            />
          </Tooltip>
        ))}
      </Group>
    </Paper>
  );
}
