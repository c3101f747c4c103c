// The inbox of unread notifications (the server's newest 50: marking read
// brings the older ones up), the watch-list matches of the organisation's
// nodes and the clusters the user follows.
import { Anchor, Badge, Button, Group, Loader, Paper, Stack, Table, Text, Title } from '@mantine/core';
import Link from 'next/link';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { INBOX_LIMIT } from '@/areas/notifications/api';
import { useFollows, useInbox, useMarkAllRead, useMarkRead, useUnfollow } from '@/areas/notifications/hooks';
import { MatchNotices } from '@/areas/watchlists/components/MatchNotices';
import { Confirm } from '@/components/Confirm';
import { ErrorNote } from '@/components/ErrorNote';
import { Section } from '@/components/Section';
import { RecordTable } from '@/components/RecordTable';
import { lastError } from '@/lib/mutations';
import { when } from '@/lib/format';

const nodeLink = (id?: string) => (id ? `/graph/nodes/${encodeURIComponent(id)}/` : '');

function Inbox() {
  const inbox = useInbox(true);
  const markRead = useMarkRead();
  const markAll = useMarkAllRead();
  const [confirmAll, setConfirmAll] = useState(false);
  const rows = inbox.data?.notifications;
  return (
    <Paper withBorder p="md" component="section" aria-labelledby="inbox">
      <Stack>
        <Group justify="space-between">
          <Title order={2} size="h4" id="inbox">
            Unread
          </Title>
          <Button size="xs" variant="default" disabled={!rows?.length} onClick={() => setConfirmAll(true)}>
            Mark all read
          </Button>
        </Group>
        {inbox.isLoading && <Loader size="sm" aria-label="Loading notifications" />}
        {(inbox.data?.count ?? 0) >= INBOX_LIMIT && (
          <Text size="sm" c="dimmed">
            The {INBOX_LIMIT} newest unread notifications are shown; marking them read brings up the older ones.
          </Text>
        )}
        <RecordTable
          rows={rows}
          error={inbox.error}
          empty="Nothing unread. Follow a cluster from its node page to hear of its activity."
          testid="inbox"
          head={['When', 'Kind', 'Message', '']}
          keyOf={(n) => n.id}
          cells={(n) => (
            <>
              <Table.Td>{when(n.created_at)}</Table.Td>
              <Table.Td>
                <Badge variant="light">{n.kind || n.category || 'notice'}</Badge>
              </Table.Td>
              <Table.Td>
                {n.subject_ref ? (
                  <Anchor component={Link} href={nodeLink(n.subject_ref)}>
                    {n.message || n.subject_ref}
                  </Anchor>
                ) : (
                  n.message
                )}
              </Table.Td>
              <Table.Td>
                <Button size="xs" variant="default" onClick={() => markRead.mutate(n.id)} aria-label={`Mark read: ${n.message ?? n.id}`}>
                  Mark read
                </Button>
              </Table.Td>
            </>
          )}
        />
        <ErrorNote error={lastError(markRead, markAll)} />
      </Stack>
      <Confirm
        open={confirmAll}
        title="Mark every notification read?"
        action="Yes, mark all read"
        busy={markAll.isPending}
        onClose={() => setConfirmAll(false)}
        onConfirm={() => markAll.mutate(undefined, { onSuccess: () => setConfirmAll(false) })}
      >
        <Text size="sm">The inbox shows only unread notifications: they leave it.</Text>
      </Confirm>
    </Paper>
  );
}

function Follows() {
  const follows = useFollows();
  const unfollow = useUnfollow();
  return (
    <Section title="Followed clusters">
      {follows.isLoading && <Loader size="sm" aria-label="Loading follows" />}
      <RecordTable
        rows={follows.data}
        error={follows.error}
        empty="You follow no cluster. Open a cluster's node page to follow it."
        testid="follows"
        head={['Cluster', 'Level', '']}
        keyOf={(f) => f.cluster_ref}
        cells={(f) => (
          <>
            <Table.Td>
              <Anchor component={Link} href={nodeLink(f.cluster_ref)}>
                {f.cluster_name || f.cluster_ref}
              </Anchor>
            </Table.Td>
            <Table.Td>{f.level}</Table.Td>
            <Table.Td>
              <Button size="xs" variant="default" onClick={() => unfollow.mutate(f.cluster_ref)} aria-label={`Unfollow ${f.cluster_name || f.cluster_ref}`}>
                Unfollow
              </Button>
            </Table.Td>
          </>
        )}
      />
      <ErrorNote error={unfollow.error} />
    </Section>
  );
}

export default function NotificationsPage() {
  const me = useRequireSession();
  if (!me) return me === undefined ? <Loader aria-label="Loading" /> : null;
  return (
    <Stack maw={1100}>
      <Title order={1} size="h2">
        Notifications
      </Title>
      <Inbox />
      <MatchNotices />
      <Follows />
    </Stack>
  );
}
