// The links between the administration pages.
import { Anchor, Group } from '@mantine/core';
import Link from 'next/link';
import { useRouter } from 'next/router';

const PAGES: [string, string][] = [
  ['/admin/', 'Overview'],
  ['/admin/users/', 'Users'],
  ['/admin/feedback/', 'Feedback'],
  ['/admin/organisations/', 'Organisations'],
  ['/admin/schemas/', 'Community schemas'],
  ['/admin/config/', 'Configuration'],
  ['/admin/security-events/', 'Security events'],
  ['/admin/reconciliation/', 'Payout reconciliation'],
  ['/admin/log-level/', 'Log level'],
];

export function AdminNav() {
  const router = useRouter();
  return (
    <Group gap="md" component="nav" aria-label="Administration">
      {PAGES.map(([href, label]) => (
        <Anchor key={href} component={Link} href={href} fw={router.asPath === href ? 700 : 400}>
          {label}
        </Anchor>
      ))}
    </Group>
  );
}
