// The frame of every page: the header with the navigation that the user's
// capabilities offer (in a menu on narrow screens), the bells, the menu of
// the user's own settings under the address, the colour scheme's switch, and
// sign-out, the feedback button; and, while signed in, the live updates.
import { ActionIcon, AppShell, Anchor, Badge, Burger, Button, Drawer, Group, Menu, Stack, Text, UnstyledButton, useComputedColorScheme, useMantineColorScheme } from '@mantine/core';
import { useDisclosure } from '@mantine/hooks';
import Link from 'next/link';
import { useRouter } from 'next/router';
import type { ReactNode } from 'react';
import { can, useProfile, useSignOut } from '@/areas/account/hooks';
import { useLiveUpdates } from '@/areas/live/hooks';
import { FeedbackButton } from '@/areas/feedback/components/FeedbackButton';
import { Bell } from '@/areas/notifications/components/Bell';
import { isPublicPath } from '@/lib/session';
import { InsightBell } from '@/areas/insights/components/InsightBell';
import { useShareRequestCount } from '@/areas/insights/sharing';


export function Shell({ children }: { children: ReactNode }) {
  const router = useRouter();
  const { data: me } = useProfile();
  const signOut = useSignOut();
  const [menu, { toggle, close }] = useDisclosure(false);
  const { setColorScheme } = useMantineColorScheme();
  const scheme = useComputedColorScheme('light');
  const bare = isPublicPath(router.pathname);
  useLiveUpdates(!bare && !!me);
  const waiting = useShareRequestCount(!bare && !!me && can(me, 'can_view_insights'));

  if (bare || !me) {
    return (
      <main id="main" style={{ minHeight: '100vh', background: 'var(--mantine-color-gray-0)' }}>
        {children}
      </main>
    );
  }
  const links: [string, string, boolean][] = [
    ['/dashboard/', 'Dashboard', can(me, 'can_view_dashboard')],
    ['/graph/', 'Graph', can(me, 'can_view_graph')],
    ['/graph/import/', 'Import', can(me, 'can_view_graph')],
    ['/graph/pending/', 'Pending changes', can(me, 'can_view_graph')],
    ['/graph/schema/', 'Schema', can(me, 'can_view_graph')],
    ['/query/', 'Query', can(me, 'can_use_nqql')],
    ['/automation/runs/', 'Automation runs', can(me, 'can_use_nqql')],
    ['/detections/', 'Detections', can(me, 'can_view_detections')],
    ['/insights/', 'Insights', can(me, 'can_view_insights')],
    ['/insights/requests/', 'Requests', can(me, 'can_view_insights')],
    ['/campaigns/', 'Campaigns', can(me, 'can_view_insights')],
    ['/inventory/', 'Inventory', can(me, 'can_view_inventory')],
    ['/consortium/', 'Consortia', true],
    ['/ledger/', 'Ledger', true],
    ['/bounties/', 'Bounties', me.operator_config_summary?.marketplace_available === true],
    ['/billing/', 'Credits', me.operator_config_summary?.marketplace_available === true],
    ['/ai/runs/', 'Skill runs', me.role_type === 'admin' || me.org_role === 'org_admin'],
    ['/admin/', 'Administration', can(me, 'can_see_platform_schemas')],
    ['/admin/schemas/', 'Community schemas', can(me, 'can_see_platform_schemas')],
  ];
  // The settings pages, in one menu of the header.
  const settings: [string, string, boolean][] = [
    ['/settings/organisation/', 'Organisation', true],
    ['/settings/feeds/', 'Feeds', true],
    ['/settings/enrichment/', 'Enrichment', me.role_type === 'admin' || me.org_role === 'org_admin'],
    ['/settings/plugins/', 'Plug-ins', can(me, 'can_manage_plugins')],
    ['/settings/ai-provider/', 'AI provider', me.role_type === 'admin' || me.org_role === 'org_admin'],
    ['/settings/skills/', 'Skills', me.role_type === 'admin' || me.org_role === 'org_admin'],
  ];
  // The user's own settings, in the menu under the address.
  const own: [string, string, boolean][] = [
    ['/settings/profile/', 'Account', true],
    ['/settings/security/', 'Security', true],
    ['/settings/identity/', 'Identity', true],
    ['/settings/api-keys/', 'API keys', can(me, 'can_see_api_keys')],
    ['/feedback/', 'My reports', true],
  ];
  const shown = links.filter(([, , on]) => on);
  const shownSettings = settings.filter(([, , on]) => on);
  const mine = own.filter(([, , on]) => on);
  const current = (href: string) =>
    router.asPath.startsWith(href) && (href !== '/graph/' || router.pathname.startsWith('/graph/nodes') || router.pathname === '/graph');
  const count = waiting.data?.count ?? 0;
  const anchor = ([href, label]: [string, string, boolean], onPick?: () => void) => (
    <Anchor key={href} component={Link} href={href} c="var(--mantine-color-text)" fw={current(href) ? 700 : 400} onClick={onPick}>
      {label}
      {href === '/insights/requests/' && count > 0 && (
        <Badge size="xs" ml={4} color="red.9" data-testid="request-badge" aria-label={`${count} waiting`}>
          {count}
        </Badge>
      )}
    </Anchor>
  );
  const anchors = (onPick?: () => void) => shown.map((l) => anchor(l, onPick));
  const settingsMenu = (
    <Menu position="bottom-start" withinPortal>
      <Menu.Target>
        <UnstyledButton fw={router.pathname.startsWith('/settings') ? 700 : 400} c="var(--mantine-color-text)">
          Settings ▾
        </UnstyledButton>
      </Menu.Target>
      <Menu.Dropdown>
        {shownSettings.map(([href, label]) => (
          <Menu.Item key={href} component={Link} href={href}>
            {label}
          </Menu.Item>
        ))}
      </Menu.Dropdown>
    </Menu>
  );
  return (
    <AppShell header={{ height: 56 }} padding="md">
      <AppShell.Header>
        <Group h="100%" px="md" justify="space-between" wrap="nowrap">
          <Group gap="lg" wrap="nowrap" style={{ minWidth: 0, overflow: 'hidden' }}>
            <Burger opened={menu} onClick={toggle} hiddenFrom="lg" size="sm" aria-label="Menu" />
            <Text fw={700} c="indigo.8">
              NQDB
            </Text>
            <Group gap={8} component="nav" aria-label="Main" visibleFrom="lg" wrap="nowrap">
              {anchors()}
              {settingsMenu}
            </Group>
          </Group>
          <Group gap="sm" wrap="nowrap" style={{ flexShrink: 0 }}>
            <FeedbackButton />
            <Bell />
            {can(me, 'can_view_insights') && <InsightBell />}
            <Menu position="bottom-end">
              <Menu.Target>
                <Button variant="subtle" color="dark" size="xs" title={me.email}>
                  Account
                </Button>
              </Menu.Target>
              <Menu.Dropdown>
                <Menu.Label>{me.email}</Menu.Label>
                {mine.map(([href, label]) => (
                  <Menu.Item key={href} component={Link} href={href}>
                    {label}
                  </Menu.Item>
                ))}
              </Menu.Dropdown>
            </Menu>
            <ActionIcon
              variant="default"
              aria-label={scheme === 'dark' ? 'Light colours' : 'Dark colours'}
              onClick={() => setColorScheme(scheme === 'dark' ? 'light' : 'dark')}
            >
              {scheme === 'dark' ? '☀' : '☾'}
            </ActionIcon>
            <Button variant="default" size="xs" onClick={() => signOut.mutate()}>
              Sign out
            </Button>
          </Group>
        </Group>
      </AppShell.Header>
      <Drawer opened={menu} onClose={close} title="NQDB" size="xs" hiddenFrom="lg">
        <Stack component="nav" aria-label="Main menu">
          {anchors(close)}
          {shownSettings.map((l) => anchor(l, close))}
          {mine.map((l) => anchor(l, close))}
        </Stack>
      </Drawer>
      <AppShell.Main id="main">{children}</AppShell.Main>
    </AppShell>
  );
}
