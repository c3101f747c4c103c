// A small bar chart of daily values (an SVG, one bar a day, oldest first),
// with the figures also as a list for assistive technology and the tests.
import { Paper, Text, VisuallyHidden } from '@mantine/core';

export interface DayValue {
  date: string;
  value: number;
}

export function DayChart({ title, points, testid }: { title: string; points: DayValue[]; testid: string }) {
  const max = Math.max(1, ...points.map((p) => p.value));
  const w = 6;
  const gap = points.length > 30 ? 1 : 4;
  const width = points.length * (w + gap);
  const height = 60;
  const total = points.reduce((a, p) => a + p.value, 0);
  return (
    <Paper withBorder p="sm" data-testid={testid} data-points={points.length}>
      <Text size="sm" fw={600}>
        {title}
      </Text>
      <Text size="xs" c="dimmed">
        {points.length ? `${points[0].date} to ${points[points.length - 1].date}: ${total}` : 'no data'}
      </Text>
      <svg width="100%" viewBox={`0 0 ${Math.max(width, 1)} ${height}`} preserveAspectRatio="none" height={height} role="img" aria-label={title}>
        {points.map((p, i) => {
          const h = Math.round((p.value / max) * (height - 2));
          return (
            <rect key={p.date} x={i * (w + gap)} y={height - h} width={w} height={h} fill="var(--mantine-color-blue-6)">
              <title>{`${p.date}: ${p.value}`}</title>
            </rect>
          );
        })}
      </svg>
      <VisuallyHidden>
        <ul>
          {points.map((p) => (
            <li key={p.date}>{`${p.date}: ${p.value}`}</li>
          ))}
        </ul>
      </VisuallyHidden>
    </Paper>
  );
}
