// The organisation's settings: its TLP:WHITE feed.
import { Stack, Title } from '@mantine/core';
import { useRequireSession } from '@/areas/account/hooks';
import { TlpWhitePanel } from '@/areas/organisation/components/TlpWhitePanel';

export default function Organisation() {
  const me = useRequireSession();
  if (!me) return null;
  const orgAdmin = me.role_type === 'admin' || me.org_role === 'org_admin';
  return (
    <Stack maw={960}>
      <Title order={1} size="h2">
        Organisation
      </Title>
      <TlpWhitePanel canSwitch={orgAdmin} />
    </Stack>
  );
}
