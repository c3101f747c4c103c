// The frame of every page: the header with the navigation that the user's
// capabilities offer, and sign-out.
import { AppShell, Anchor, Button, Group, Text } from '@mantine/core';
import Link from 'next/link';
import { useRouter } from 'next/router';
import type { ReactNode } from 'react';
import { can, useProfile, useSignOut } from '@/areas/account/hooks';

const PUBLIC = ['/login', '/invite', '/forgot-password', '/reset-password', '/'];

export function Shell({ children }: { children: ReactNode }) {
  const router = useRouter();
  const { data: me } = useProfile();
  const signOut = useSignOut();
  const bare = PUBLIC.some((p) => (p === '/' ? router.pathname === '/' : router.pathname.startsWith(p)));

  if (bare || !me) {
    return (
      <main id="main" style={{ minHeight: '100vh', background: 'var(--mantine-color-gray-0)' }}>
        {children}
      </main>
    );
  }
  const links: [string, string, boolean][] = [
    ['/graph/', 'Graph', can(me, 'can_view_graph')],
    ['/graph/import/', 'Import', can(me, 'can_view_graph')],
    ['/graph/pending/', 'Pending changes', can(me, 'can_view_graph')],
    ['/query/', 'Query', can(me, 'can_use_nqql')],
    ['/consortium/', 'Consortia', true],
    ['/settings/organisation/', 'Organisation', true],
    ['/settings/security/', 'Security', true],
    ['/settings/identity/', 'Identity', true],
    ['/settings/enrichment/', 'Enrichment', me.role_type === 'admin' || me.org_role === 'org_admin'],
    ['/ledger/', 'Ledger', true],
    ['/admin/schemas/', 'Community schemas', can(me, 'can_see_platform_schemas')],
  ];
  return (
    <AppShell header={{ height: 56 }} padding="md">
      <AppShell.Header>
        <Group h="100%" px="md" justify="space-between">
          <Group gap="lg" component="nav" aria-label="Main">
            <Text fw={700} c="indigo.8">
              NQDB
            </Text>
            {links
              .filter(([, , shown]) => shown)
              .map(([href, label]) => (
                <Anchor
                  key={href}
                  component={Link}
                  href={href}
                  c="dark.7"
                  fw={router.asPath.startsWith(href) && (href !== '/graph/' || router.pathname.startsWith('/graph/nodes') || router.pathname === '/graph') ? 700 : 400}
                >
                  {label}
                </Anchor>
              ))}
          </Group>
          <Group gap="sm">
            <Text size="sm" c="dark.6">
              {me.email}
            </Text>
            <Button variant="default" size="xs" onClick={() => signOut.mutate()}>
              Sign out
            </Button>
          </Group>
        </Group>
      </AppShell.Header>
      <AppShell.Main id="main">{children}</AppShell.Main>
    </AppShell>
  );
}
