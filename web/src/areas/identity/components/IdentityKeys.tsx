// The installation's public keys and their history, and rotating either key
// (organisation administrators of the tenant that owns the keys; the server
// refuses everyone else with its own text).
import { Badge, Button, Code, Group, Paper, Stack, Table, Text, Title } from '@mantine/core';
import { ErrorNote } from '@/components/ErrorNote';
import { RecordTable } from '@/components/RecordTable';
import { useKeyHistory, usePublicKeys, useRotateKey } from '../hooks';
import { when } from '@/lib/format';

// A key in one line: the PEM armour and the PKIX header that every Ed25519
// key shares left out, the middle elided.
export function shortKey(key: string): string {
  const body = key
    .replace(/-----[^-]+-----/g, '')
    .replace(/\s+/g, '')
    .replace(/^MCowBQYDK2VwAyEA/, '');
  return body.length > 20 ? `${body.slice(0, 10)}…${body.slice(-8)}` : body;
}

export function IdentityKeys() {
  const identity = usePublicKeys();
  const history = useKeyHistory();
  const rotation = useRotateKey();
  const busy = rotation.isPending ? rotation.variables : null;
  const done = rotation.data;
  const error = rotation.error;
  const rotate = (type: 'signing' | 'encryption') => rotation.mutate(type);

  const id = identity.data;
  return (
    <Paper withBorder p="md">
      <Stack>
        <Title order={2} size="h4">
          Keys
        </Title>
        <ErrorNote error={identity.error} />
        {id && (
          <Table data-testid="public-keys" withRowBorders={false}>
            <Table.Tbody>
              <Table.Tr>
                <Table.Th scope="row">Signing key</Table.Th>
                <Table.Td>{id.has_signing_key ? <Code>{shortKey(id.signing_public_key)}</Code> : 'none'}</Table.Td>
              </Table.Tr>
              <Table.Tr>
                <Table.Th scope="row">Encryption key</Table.Th>
                <Table.Td>{id.has_encryption_key ? <Code>{shortKey(id.encryption_public_key)}</Code> : 'none'}</Table.Td>
              </Table.Tr>
            </Table.Tbody>
          </Table>
        )}
        <Group>
          <Button onClick={() => void rotate('signing')} loading={busy === 'signing'} disabled={!!busy}>
            Rotate the signing key
          </Button>
          <Button onClick={() => void rotate('encryption')} loading={busy === 'encryption'} disabled={!!busy}>
            Rotate the encryption key
          </Button>
        </Group>
        <Text size="sm" c="gray.7">
          A rotation makes a new key, tells the broker and every consortium, and keeps the old key file beside the new
          one.
        </Text>
        {done && (
          <Text role="status" data-testid="rotated">
            The {done.key_type} key was rotated at {when(done.issued_at)}
            {done.archived_old_key ? `; the old key file is kept at ${done.archived_old_key}` : ''}.
          </Text>
        )}
        <ErrorNote error={error} />
        <Title order={3} size="h5">
          History
        </Title>
        <RecordTable
          rows={history.data?.keys}
          error={history.error}
          empty="No key history yet."
          testid="key-history"
          head={['Type', 'Key', 'Active from', 'Retired']}
          keyOf={(k) => k.key_type + k.public_key}
          cells={(k) => (
            <>
              <Table.Td>{k.key_type}</Table.Td>
              <Table.Td>
                <Code>{shortKey(k.public_key)}</Code>
              </Table.Td>
              <Table.Td>{k.active_from}</Table.Td>
              <Table.Td>{k.revoked_at ? <Badge color="gray.7">{when(k.revoked_at)}</Badge> : 'in force'}</Table.Td>
            </>
          )}
        />
      </Stack>
    </Paper>
  );
}
