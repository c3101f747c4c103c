// The bell of the header: the count of unread notifications, a link to the
// inbox.
import { ActionIcon, Indicator } from '@mantine/core';
import Link from 'next/link';
import { INBOX_LIMIT } from '../api';
import { useInbox } from '../hooks';

export function Bell() {
  const inbox = useInbox(true);
  const n = inbox.data?.count ?? 0;
  const shown = n >= INBOX_LIMIT ? `${INBOX_LIMIT}+` : String(n);
  return (
    <Indicator label={shown} disabled={n === 0} size={16} color="red.8" offset={4} data-testid="bell-count">
      <ActionIcon
        component={Link}
        href="/notifications/"
        variant="default"
        aria-label={n === 0 ? 'Notifications, none unread' : `Notifications, ${shown} unread`}
      >
        <span aria-hidden="true">🔔</span>
      </ActionIcon>
    </Indicator>
  );
}
