// The installation's federation identity: its public keys and their history,
// rotating them, the sealed backup, emergency revocation requests, its
// registration in the broker's key directory, and re-registering it
// (organisation administrators of the tenant that owns the keys; the server
// refuses everyone else).
import { Badge, Button, Code, Group, Paper, Stack, Table, Text, Title } from '@mantine/core';
import { useRequireSession } from '@/areas/account/hooks';
import type { BrokerStatus } from '@/areas/identity/api';
import { IdentityBackup } from '@/areas/identity/components/IdentityBackup';
import { IdentityKeys } from '@/areas/identity/components/IdentityKeys';
import { RevocationRequests } from '@/areas/identity/components/RevocationRequests';
import { useBrokerStatus, useReregister } from '@/areas/identity/hooks';
import { ErrorNote } from '@/components/ErrorNote';

function StatusBadge({ s }: { s: BrokerStatus }) {
  // Dark shades: white text on them keeps a readable contrast.
  if (!s.configured) return <Badge color="gray.7">Federation off</Badge>;
  if (s.registered) return <Badge color="teal.9">Registered</Badge>;
  return <Badge color={s.last_register_attempt ? 'red.9' : 'dark.6'}>{s.last_register_attempt ? 'Not registered' : 'Pending'}</Badge>;
}

export default function Identity() {
  const me = useRequireSession();
  const status = useBrokerStatus(!!me);
  const reregister = useReregister();
  const error = reregister.error;

  if (!me) return null;
  const s = status.data;
  return (
    <Stack maw={960}>
      <Title order={1} size="h2">
        Identity
      </Title>
      <Paper withBorder p="md">
        <Stack>
          <Group justify="space-between">
            <Title order={2} size="h4">
              Federation broker
            </Title>
            {s && <StatusBadge s={s} />}
          </Group>
          {s && (
            <Table data-testid="broker-status" withRowBorders={false}>
              <Table.Tbody>
                <Table.Tr>
                  <Table.Th scope="row">Broker</Table.Th>
                  <Table.Td>{s.broker_url ? <Code>{s.broker_url}</Code> : 'none configured'}</Table.Td>
                </Table.Tr>
                <Table.Tr>
                  <Table.Th scope="row">Tenant</Table.Th>
                  <Table.Td>{s.tenant_id ? <Code>{s.tenant_id}</Code> : 'identity not complete'}</Table.Td>
                </Table.Tr>
                <Table.Tr>
                  <Table.Th scope="row">Last attempt</Table.Th>
                  <Table.Td>{s.last_register_attempt ?? 'none yet'}</Table.Td>
                </Table.Tr>
                {s.last_register_error && (
                  <Table.Tr>
                    <Table.Th scope="row">Last error</Table.Th>
                    <Table.Td data-testid="last-register-error">{s.last_register_error}</Table.Td>
                  </Table.Tr>
                )}
              </Table.Tbody>
            </Table>
          )}
          {s?.configured && (
            <Group>
              <Button onClick={() => reregister.mutate()} loading={reregister.isPending}>
                Re-register with the broker
              </Button>
              <Text size="sm" c="gray.7">
                Publishes this installation&apos;s public keys in the broker&apos;s key directory again.
              </Text>
            </Group>
          )}
        </Stack>
      </Paper>
      <ErrorNote error={error ?? status.error} />
      <IdentityKeys />
      <IdentityBackup />
      <RevocationRequests />
    </Stack>
  );
}
