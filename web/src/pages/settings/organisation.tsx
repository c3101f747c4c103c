// The organisation: its members and groups, its settings and logo, its
// security log, its TLP:WHITE feed, its signature scoring and its TAXII server, one tab each (the tab in the address,
// so each has a link of its own). Member administration is offered to those
// whose capabilities allow it; the server decides, and a tab opened by its
// address without the right shows the server's refusal.
import { Stack, Tabs, Title } from '@mantine/core';
import { useRouter } from 'next/router';
import { can, useRequireSession } from '@/areas/account/hooks';
import { Groups } from '@/areas/organisation/components/Groups';
import { Invitations } from '@/areas/organisation/components/Invitations';
import { Invite } from '@/areas/organisation/components/Invite';
import { Members } from '@/areas/organisation/components/Members';
import { SecurityLog } from '@/areas/organisation/components/SecurityLog';
import { ClusterSettings, Logo, Publishing } from '@/areas/organisation/components/Settings';
import { TlpWhitePanel } from '@/areas/organisation/components/TlpWhitePanel';
import { ScoringPanel } from '@/areas/signatures/components/ScoringPanel';
import { TaxiiPanel } from '@/areas/taxii/components/TaxiiPanel';
import { usePublishing } from '@/areas/organisation/hooks';
import { SampleStorage } from '@/areas/samples/components/SampleStorage';

const TABS = ['members', 'settings', 'security-log', 'tlp-white', 'signatures', 'taxii'] as const;
type Tab = (typeof TABS)[number];

export default function Organisation() {
  const me = useRequireSession();
  const router = useRouter();
  const publishing = usePublishing();
  if (!me) return null;
  const manage = can(me, 'can_manage_org_users');
  const asked = typeof router.query.tab === 'string' ? router.query.tab : '';
  const tab: Tab = (TABS as readonly string[]).includes(asked) ? (asked as Tab) : 'members';
  const open = (t: string | null) => t && void router.replace({ pathname: router.pathname, query: { tab: t } }, undefined, { shallow: true });
  return (
    <Stack maw={1100}>
      <Title order={1} size="h2">
        Organisation
      </Title>
      <Tabs value={tab} onChange={open} keepMounted={false}>
        <Tabs.List>
          <Tabs.Tab value="members">Members</Tabs.Tab>
          <Tabs.Tab value="settings">Settings</Tabs.Tab>
          {(manage || tab === 'security-log') && <Tabs.Tab value="security-log">Security log</Tabs.Tab>}
          <Tabs.Tab value="tlp-white">TLP:WHITE feed</Tabs.Tab>
          {(manage || tab === 'signatures') && <Tabs.Tab value="signatures">Signature scoring</Tabs.Tab>}
          <Tabs.Tab value="taxii">TAXII server</Tabs.Tab>
        </Tabs.List>
        <Tabs.Panel value="members" pt="md">
          <Stack>
            <Members manage={manage} selfId={me.id} />
            {manage && <Invite />}
            {manage && <Invitations />}
            <Groups manage={manage} />
          </Stack>
        </Tabs.Panel>
        <Tabs.Panel value="settings" pt="md">
          <Stack>
            <Logo current={publishing.data?.logo_url} />
            <ClusterSettings />
            <Publishing />
            <SampleStorage manage={manage} />
          </Stack>
        </Tabs.Panel>
        <Tabs.Panel value="security-log" pt="md">
          <SecurityLog />
        </Tabs.Panel>
        <Tabs.Panel value="tlp-white" pt="md">
          <TlpWhitePanel canSwitch={manage} />
        </Tabs.Panel>
        <Tabs.Panel value="signatures" pt="md">
          <ScoringPanel />
        </Tabs.Panel>
        <Tabs.Panel value="taxii" pt="md">
          <TaxiiPanel />
        </Tabs.Panel>
      </Tabs>
    </Stack>
  );
}
