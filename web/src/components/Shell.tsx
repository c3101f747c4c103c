// The frame of every page: the header with the navigation that the user's
// capabilities offer, the bells, the menu of the user's own settings under
// the address, the colour scheme's switch, sign-out and the feedback button;
// and, while signed in, the live updates and the keyboard shortcuts.
//
// The navigation is grouped into menus; the groups that do not fit the
// header's width move into a "More" menu, and narrow screens get the whole
// navigation in a drawer, so that every entry stays reachable at any width.
import { ActionIcon, AppShell, Anchor, Badge, Burger, Button, Divider, Drawer, Group, Menu, Stack, Text, UnstyledButton, useComputedColorScheme, useMantineColorScheme } from '@mantine/core';
import { useDisclosure } from '@mantine/hooks';
import Link from 'next/link';
import { useRouter } from 'next/router';
import { useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { can, useProfile, useSignOut } from '@/areas/account/hooks';
import { useLiveUpdates } from '@/areas/live/hooks';
import { FeedbackButton } from '@/areas/feedback/components/FeedbackButton';
import { Bell } from '@/areas/notifications/components/Bell';
import { isPublicPath } from '@/lib/session';
import { InsightBell } from '@/areas/insights/components/InsightBell';
import { useShareRequestCount } from '@/areas/insights/sharing';
import { ChevronDownIcon, MoonIcon, SunIcon } from '@/components/Icons';
import { Shortcuts } from '@/components/Shortcuts';
import type { Profile } from '@/areas/account/api';

interface Entry {
  href: string;
  label: string;
}

interface NavGroup {
  label: string;
  entries: Entry[];
}

// The space between two items of the header's navigation, in pixels.
const GAP = 16;

const isOrgAdmin = (me: Profile) => me.role_type === 'admin' || me.org_role === 'org_admin';

function navigation(me: Profile): NavGroup[] {
  const market = me.operator_config_summary?.marketplace_available === true;
  const groups: [string, [string, string, boolean][]][] = [
    ['Dashboard', [['/dashboard/', 'Dashboard', can(me, 'can_view_dashboard')]]],
    ['Graph', [
      ['/graph/', 'Graph', can(me, 'can_view_graph')],
      ['/graph/import/', 'Import', can(me, 'can_view_graph')],
      ['/graph/pending/', 'Pending changes', can(me, 'can_view_graph')],
      ['/graph/schema/', 'Schema', can(me, 'can_view_graph')],
    ]],
    ['Query', [
      ['/query/', 'Query', can(me, 'can_use_nqql')],
      ['/automation/runs/', 'Automation runs', can(me, 'can_use_nqql')],
    ]],
    ['Intelligence', [
      ['/detections/', 'Detections', can(me, 'can_view_detections')],
      ['/insights/', 'Insights', can(me, 'can_view_insights')],
      ['/insights/requests/', 'Requests', can(me, 'can_view_insights')],
      ['/campaigns/', 'Campaigns', can(me, 'can_view_insights')],
      ['/inventory/', 'Inventory', can(me, 'can_view_inventory')],
    ]],
    ['Sharing', [
      ['/consortium/', 'Consortia', true],
      ['/ledger/', 'Ledger', true],
      ['/bounties/', 'Bounties', market],
      ['/billing/', 'Credits', market],
    ]],
    ['Platform', [
      ['/ai/runs/', 'Skill runs', isOrgAdmin(me)],
      ['/admin/', 'Administration', can(me, 'can_see_platform_schemas')],
      ['/admin/schemas/', 'Community schemas', can(me, 'can_see_platform_schemas')],
    ]],
    ['Settings', [
      ['/settings/organisation/', 'Organisation', true],
      ['/settings/feeds/', 'Feeds', true],
      ['/settings/enrichment/', 'Enrichment', isOrgAdmin(me)],
      ['/settings/plugins/', 'Plug-ins', can(me, 'can_manage_plugins')],
      ['/settings/ai-provider/', 'AI provider', isOrgAdmin(me)],
      ['/settings/skills/', 'Skills', isOrgAdmin(me)],
    ]],
  ];
  return groups
    .map(([label, entries]) => ({ label, entries: entries.filter(([, , on]) => on).map(([href, l]) => ({ href, label: l })) }))
    .filter((g) => g.entries.length > 0);
}

// How many of the measured items fit into `avail` pixels, keeping room for
// the "More" menu when some do not.
function fitting(widths: number[], more: number, avail: number): number {
  let used = 0;
  for (let k = 0; k < widths.length; k++) {
    const next = used + (k ? GAP : 0) + widths[k];
    const rest = k + 1 < widths.length ? GAP + more : 0;
    if (next + rest > avail) return k;
    used = next;
  }
  return widths.length;
}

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
  const groups = me && !bare ? navigation(me) : [];
  const navRef = useRef<HTMLDivElement>(null);
  const measureRef = useRef<HTMLDivElement>(null);
  const [fit, setFit] = useState(groups.length);
  const shape = groups.map((g) => `${g.label}:${g.entries.length}`).join(',');

  useLayoutEffect(() => {
    const nav = navRef.current;
    const measure = measureRef.current;
    if (!nav || !measure) return;
    const compute = () => {
      const widths = [...measure.children].map((c) => (c as HTMLElement).offsetWidth);
      const more = widths.pop() ?? 0;
      setFit(fitting(widths, more, nav.clientWidth));
    };
    compute();
    const watch = new ResizeObserver(compute);
    watch.observe(nav);
    watch.observe(measure);
    return () => watch.disconnect();
  }, [shape]);

  if (bare || !me) {
    return (
      <main id="main" style={{ minHeight: '100vh', background: 'var(--mantine-color-gray-0)' }}>
        {children}
      </main>
    );
  }
  const own: [string, string, boolean][] = [
    ['/settings/profile/', 'Account', true],
    ['/settings/security/', 'Security', true],
    ['/settings/identity/', 'Identity', true],
    ['/settings/api-keys/', 'API keys', can(me, 'can_see_api_keys')],
    ['/feedback/', 'My reports', true],
  ];
  const mine = own.filter(([, , on]) => on).map(([href, label]) => ({ href, label }));
  const current = (href: string) =>
    router.asPath.startsWith(href) && (href !== '/graph/' || router.pathname.startsWith('/graph/nodes') || router.pathname === '/graph');
  const inGroup = (g: NavGroup) => g.entries.some((e) => current(e.href));
  const count = waiting.data?.count ?? 0;
  const badge = (n: number) =>
    n > 0 && (
      <Badge size="xs" ml={4} color="red.9" data-testid="request-badge" aria-label={`${n} waiting`}>
        {n}
      </Badge>
    );
  const countOf = (entries: Entry[]) => (entries.some((e) => e.href === '/insights/requests/') ? count : 0);
  const item = (e: Entry) => (
    <Menu.Item key={e.href} component={Link} href={e.href} fw={current(e.href) ? 700 : 400} aria-current={current(e.href) ? 'page' : undefined}>
      {e.label}
      {badge(countOf([e]))}
    </Menu.Item>
  );
  const trigger = (label: string, bold: boolean, n: number, entries: string[]) => (
    <UnstyledButton fw={bold ? 700 : 400} c="var(--mantine-color-text)" data-nav-group={JSON.stringify(entries)} style={{ whiteSpace: 'nowrap' }}>
      <Group gap={4} wrap="nowrap" component="span">
        {label}
        <ChevronDownIcon size={14} />
        {badge(n)}
      </Group>
    </UnstyledButton>
  );
  const top = (g: NavGroup) => {
    if (g.entries.length === 1) {
      const e = g.entries[0];
      return (
        <Anchor key={g.label} component={Link} href={e.href} c="var(--mantine-color-text)" fw={current(e.href) ? 700 : 400}
          aria-current={current(e.href) ? 'page' : undefined} data-nav-group={JSON.stringify([e.label])} style={{ whiteSpace: 'nowrap' }}>
          {e.label}
          {badge(countOf(g.entries))}
        </Anchor>
      );
    }
    return (
      <Menu key={g.label} position="bottom-start" withinPortal>
        <Menu.Target>{trigger(g.label, inGroup(g), countOf(g.entries), g.entries.map((e) => e.label))}</Menu.Target>
        <Menu.Dropdown aria-label={g.label}>{g.entries.map(item)}</Menu.Dropdown>
      </Menu>
    );
  };
  const shown = groups.slice(0, fit);
  const hidden = groups.slice(fit);
  const hiddenEntries = hidden.flatMap((g) => g.entries);
  const more = hidden.length > 0 && (
    <Menu position="bottom-end" withinPortal>
      <Menu.Target>{trigger('More', hidden.some(inGroup), countOf(hiddenEntries), hiddenEntries.map((e) => e.label))}</Menu.Target>
      <Menu.Dropdown aria-label="More">
        {hidden.map((g, i) => (
          <div key={g.label}>
            {i > 0 && <Menu.Divider />}
            <Menu.Label>{g.label}</Menu.Label>
            {g.entries.map(item)}
          </div>
        ))}
      </Menu.Dropdown>
    </Menu>
  );
  const link = (e: Entry) => (
    <Anchor key={e.href} component={Link} href={e.href} c="var(--mantine-color-text)" fw={current(e.href) ? 700 : 400} onClick={close}
      aria-current={current(e.href) ? 'page' : undefined}>
      {e.label}
      {badge(countOf([e]))}
    </Anchor>
  );
  const colours = (
    <ActionIcon
      variant="default"
      aria-label={scheme === 'dark' ? 'Light colours' : 'Dark colours'}
      onClick={() => setColorScheme(scheme === 'dark' ? 'light' : 'dark')}
    >
      {scheme === 'dark' ? <SunIcon /> : <MoonIcon />}
    </ActionIcon>
  );
  const signOutButton = (
    <Button variant="default" size="xs" onClick={() => signOut.mutate()}>
      Sign out
    </Button>
  );
  return (
    <AppShell header={{ height: 56 }} padding="md">
      <a href="#main" className="nq-skip-link">
        Skip to content
      </a>
      <Shortcuts />
      <AppShell.Header>
        <Group h="100%" px="md" gap="lg" wrap="nowrap">
          <Burger opened={menu} onClick={toggle} hiddenFrom="lg" size="sm" aria-label="Menu" />
          <Text fw={700} c="indigo.8" style={{ flexShrink: 0 }}>
            NQDB
          </Text>
          <div ref={navRef} style={{ flex: '1 1 0', minWidth: 0, position: 'relative', overflow: 'hidden' }}>
            {/* The items at their widest (bold), measured out of sight. */}
            <div ref={measureRef} aria-hidden="true"
              style={{ position: 'absolute', visibility: 'hidden', pointerEvents: 'none', display: 'flex', whiteSpace: 'nowrap', width: 'max-content' }}>
              {[...groups.map((g) => (g.entries.length === 1 ? g.entries[0].label : g.label)), 'More'].map((label, i) => (
                <Text key={i} component="span" fw={700} style={{ display: 'inline-flex', gap: 4 }}>
                  {label}
                  {i < groups.length && groups[i].entries.length === 1 ? null : <ChevronDownIcon size={14} />}
                  {badge(i < groups.length ? countOf(groups[i].entries) : count)}
                </Text>
              ))}
            </div>
            <Group gap={GAP} component="nav" aria-label="Main" visibleFrom="lg" wrap="nowrap" h={56}>
              {shown.map(top)}
              {more}
            </Group>
          </div>
          <Group gap="sm" wrap="nowrap" style={{ flexShrink: 0 }}>
            <Group gap="sm" wrap="nowrap" visibleFrom="lg">
              <FeedbackButton />
            </Group>
            <Bell />
            {can(me, 'can_view_insights') && <InsightBell />}
            <Group gap="sm" wrap="nowrap" visibleFrom="lg">
              <Menu position="bottom-end">
                <Menu.Target>
                  <Button variant="subtle" color="dark" size="xs" title={me.email}>
                    Account
                  </Button>
                </Menu.Target>
                <Menu.Dropdown>
                  <Menu.Label>{me.email}</Menu.Label>
                  {mine.map((e) => (
                    <Menu.Item key={e.href} component={Link} href={e.href}>
                      {e.label}
                    </Menu.Item>
                  ))}
                </Menu.Dropdown>
              </Menu>
              {colours}
              {signOutButton}
            </Group>
          </Group>
        </Group>
      </AppShell.Header>
      <Drawer opened={menu} onClose={close} title="NQDB" size="xs" hiddenFrom="lg" closeButtonProps={{ 'aria-label': 'Close' }}>
        <Stack component="nav" aria-label="Main menu" gap="xs">
          {[...groups, { label: 'Account', entries: mine }].map((g) => (
            <Stack key={g.label} gap={4}>
              <Text size="xs" fw={700} c="dimmed" tt="uppercase">
                {g.label}
              </Text>
              {g.entries.map(link)}
            </Stack>
          ))}
          <Divider />
          <Group gap="sm">
            <FeedbackButton />
            {colours}
            {signOutButton}
          </Group>
          <Text size="xs" c="dimmed">
            {me.email}
          </Text>
        </Stack>
      </Drawer>
      <AppShell.Main id="main" tabIndex={-1}>
        {children}
      </AppShell.Main>
    </AppShell>
  );
}
