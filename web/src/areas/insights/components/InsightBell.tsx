// The bell of insight activity in the header: the unread notices, each
// opening its insight, dismissed one by one or all at once.
import { Anchor, Button, Group, Popover, Stack, Text } from '@mantine/core';
import Link from 'next/link';
import { useDismissNotice, useInsightNotices, useReadAllNotices } from '../hooks';

const WHAT: Record<string, string> = {
  created: 'New insight',
  updated: 'Your insight was edited',
  mentioned: 'You were mentioned',
  status_changed: 'Status changed',
  forked: 'Your insight was forked',
};

export function InsightBell() {
  const notices = useInsightNotices(true);
  const dismiss = useDismissNotice();
  const readAll = useReadAllNotices();
  const list = notices.data?.notifications ?? [];
  return (
    <Popover width={360} position="bottom-end" withArrow trapFocus returnFocus>
      <Popover.Target>
        <Button variant={list.length ? 'filled' : 'default'} color="red.9" size="xs">
          Insight notices ({list.length})
        </Button>
      </Popover.Target>
      <Popover.Dropdown>
        <Stack gap="xs" data-testid="insight-bell">
          {list.length === 0 && <Text size="sm">Nothing new.</Text>}
          {list.map((n) => (
            <Group key={n.id} justify="space-between" wrap="nowrap" data-notice={n.event_type}>
              <Anchor component={Link} href={`/insights/${n.insight_ref}/`} size="sm">
                {WHAT[n.event_type] ?? n.event_type}
                {n.message ? `: ${n.message}` : ''}
              </Anchor>
              <Button size="compact-xs" variant="subtle" onClick={() => dismiss.mutate(n.id)} aria-label="Dismiss">
                Dismiss
              </Button>
            </Group>
          ))}
          {list.length > 0 && (
            <Button size="xs" variant="default" loading={readAll.isPending} onClick={() => readAll.mutate()}>
              Mark all read
            </Button>
          )}
        </Stack>
      </Popover.Dropdown>
    </Popover>
  );
}
