// The links between the three detection pages.
import { Anchor, Group } from '@mantine/core';
import Link from 'next/link';
import { useRouter } from 'next/router';

const PAGES: [string, string][] = [
  ['/detections/', 'New detections and rules'],
  ['/detections/connectors/', 'Connectors'],
  ['/detections/watch-queries/', 'Watch queries'],
];

export function DetectionsNav() {
  const router = useRouter();
  return (
    <Group gap="lg" component="nav" aria-label="Detection pages">
      {PAGES.map(([href, label]) => (
        <Anchor key={href} component={Link} href={href} fw={router.asPath.startsWith(href) && (href !== '/detections/' || router.pathname === '/detections') ? 700 : 400}>
          {label}
        </Anchor>
      ))}
    </Group>
  );
}
