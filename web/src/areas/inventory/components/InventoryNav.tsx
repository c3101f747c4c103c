// The inventory's three pages, one link each.
import { Anchor, Group } from '@mantine/core';
import Link from 'next/link';
import { useRouter } from 'next/router';

const PAGES: [string, string][] = [
  ['/inventory/', 'Systems and products'],
  ['/inventory/import/', 'Imports'],
  ['/inventory/exposures/', 'Exposures'],
];

export function InventoryNav() {
  const router = useRouter();
  return (
    <Group gap="md" component="nav" aria-label="Inventory">
      {PAGES.map(([href, label]) => (
        <Anchor key={href} component={Link} href={href} fw={router.asPath === href ? 700 : 400}>
          {label}
        </Anchor>
      ))}
    </Group>
  );
}
