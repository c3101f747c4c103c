// The bell of the header: the count of unread notifications and of
// undismissed watch-list matches, a link to the inbox.
import { ActionIcon, Indicator } from '@mantine/core';
import Link from 'next/link';
import { MATCH_LIMIT } from '@/areas/watchlists/api';
import { useWatchMatches } from '@/areas/watchlists/hooks';
import { INBOX_LIMIT } from '../api';
import { useInbox } from '../hooks';
import { BellIcon } from '@/components/Icons';

export function Bell() {
  const inbox = useInbox(true);
  const matches = useWatchMatches(true);
  const unread = inbox.data?.count ?? 0;
  const matched = matches.data?.length ?? 0;
  const n = unread + matched;
  // Either list may hold more than the server sends at once.
  const shown = unread >= INBOX_LIMIT || matched >= MATCH_LIMIT ? `${n}+` : String(n);
  return (
    <Indicator label={shown} disabled={n === 0} size={16} color="red.8" offset={4} data-testid="bell-count">
      <ActionIcon
        component={Link}
        href="/notifications/"
        variant="default"
        aria-label={n === 0 ? 'Notifications, none unread' : `Notifications, ${shown} unread`}
      >
        <BellIcon size={18} />
      </ActionIcon>
    </Indicator>
  );
}
