// One consortium: its details, members and activity; for its owner the
// editing of the details, its visibility and the requests to join, the
// removal of members, the invitations (creation, whose link and
// passphrase are shown once, approval of accepted ones, revocation) and
// dissolution; for a member, leaving; for every member, sharing a node (with
// its undo window) and what became of the organisation's shares at each
// member, the share requests waiting on the organisation's clusters, the
// shares missed while the installation was away, the watch lists and the
// bounties for detection content.
import { Button, Group, Stack, Text, Title } from '@mantine/core';
import { useRouter } from 'next/router';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { ConsortiumBounties } from '@/areas/consortium/components/ConsortiumBounties';
import { ConsortiumActivity } from '@/areas/consortium/components/ConsortiumActivity';
import { ConsortiumSchemas } from '@/areas/consortium/components/ConsortiumSchemas';
import { Deliveries } from '@/areas/consortium/components/Deliveries';
import { EditDetails } from '@/areas/consortium/components/EditDetails';
import { Invitations } from '@/areas/consortium/components/Invitations';
import { JoinRequests, VisibilityControl } from '@/areas/consortium/components/JoinRequests';
import { Dissolve, Leave } from '@/areas/consortium/components/LeaveDissolve';
import { Members } from '@/areas/consortium/components/Members';
import { Missed } from '@/areas/consortium/components/MissedShares';
import { Section } from '@/areas/consortium/components/Section';
import { Approvals } from '@/areas/consortium/components/ShareApprovals';
import { ShareNode } from '@/areas/consortium/components/ShareNode';
import { VisibilityBadge } from '@/areas/consortium/components/VisibilityBadge';
import { useConsortium } from '@/areas/consortium/hooks';
import { ownedBy, when } from '@/areas/consortium/model';
import { WatchLists } from '@/areas/watchlists/components/WatchLists';
import { ErrorNote } from '@/components/ErrorNote';

export default function ConsortiumPage() {
  const me = useRequireSession();
  const router = useRouter();
  const id = typeof router.query.id === 'string' ? router.query.id : '';
  const ready = !!me && router.isReady && id !== '' && id !== '[id]';
  const c = useConsortium(id, ready);
  const [editing, setEditing] = useState(false);
  const [ending, setEnding] = useState(false);

  if (!me) return null;
  if (c.error) return <ErrorNote error={c.error} />;
  if (!c.data) return <Text role="status">Loading…</Text>;
  const owner = ownedBy(c.data, me.edges?.tenant?.id);
  return (
    <Stack maw={1000}>
      <Group justify="space-between" align="start">
        <Stack gap={4}>
          <Title order={1} size="h2">
            {c.data.name}
          </Title>
          <Group gap="xs">
            <VisibilityBadge v={c.data.visibility} />
            <Text size="sm">slug {c.data.slug}</Text>
            <Text size="sm">· created {when(c.data.created_at)}</Text>
          </Group>
          {c.data.description && <Text>{c.data.description}</Text>}
        </Stack>
        <Group>
          {owner && (
            <Button variant="default" onClick={() => setEditing(true)}>
              Edit details
            </Button>
          )}
          <Button color="red" variant="outline" onClick={() => setEnding(true)}>
            {owner ? 'Dissolve consortium' : 'Leave consortium'}
          </Button>
        </Group>
      </Group>
      <Members c={c.data} owner={owner} />
      {owner && (
        <Section title="Visibility and requests to join">
          <VisibilityControl c={c.data} admin={me.role_type === 'admin'} />
          <JoinRequests id={c.data.id} />
        </Section>
      )}
      {owner && <Invitations id={c.data.id} />}
      <ShareNode id={c.data.id} />
      <Section title="Deliveries">
        <Deliveries id={c.data.id} />
      </Section>
      <Approvals id={c.data.id} />
      <Missed id={c.data.id} />
      <WatchLists consortium={c.data.id} tenant={me.edges?.tenant?.id} />
      <Section title="Bounties">
        <ConsortiumBounties consortium={c.data.id} tenant={me.edges?.tenant?.id} mayPost={me.role_type === 'operator' || me.role_type === 'admin'} />
      </Section>
      <Section title="Graph schemas">
        <ConsortiumSchemas id={c.data.id} />
      </Section>
      <Section title="Activity">
        <ConsortiumActivity id={c.data.id} />
      </Section>
      {owner ? (
        <Dissolve c={c.data} open={ending} onClose={() => setEnding(false)} />
      ) : (
        <Leave c={c.data} open={ending} onClose={() => setEnding(false)} />
      )}
      {owner && editing && <EditDetails c={c.data} onClose={() => setEditing(false)} />}
    </Stack>
  );
}
