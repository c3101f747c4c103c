// Emergency revocation requests of the tenant: filing one (organisation
// administrators) and the list. Filing only records the request here; the
// broker operator must be told of it.
import { Alert, Button, Code, Group, Paper, Select, Stack, TextInput, Textarea, Title, Table } from '@mantine/core';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { RecordTable } from '@/components/RecordTable';
import { useFileRevocation, useRevocationRequests } from '../hooks';
import { shortKey } from './IdentityKeys';
import { when } from '@/lib/format';

export function RevocationRequests() {
  const list = useRevocationRequests();
  const [keyType, setKeyType] = useState<string | null>('signing');
  const [publicKey, setPublicKey] = useState('');
  const [reason, setReason] = useState('');
  const filing = useFileRevocation();
  const [filed, setFiled] = useState(false);

  const file = () => {
    setFiled(false);
    filing.mutate(
      { key_type: keyType ?? '', public_key: publicKey, reason },
      {
        onSuccess: () => {
          setFiled(true);
          setReason('');
          setPublicKey('');
        },
      },
    );
  };

  return (
    <Paper withBorder p="md">
      <Stack>
        <Title order={2} size="h4">
          Emergency revocation requests
        </Title>
        <Alert color="yellow">
          A request is only recorded here: nothing is sent to the broker and no key changes. Tell the broker operator
          of it.
        </Alert>
        <Group align="end">
          <Select
            label="Key"
            data={[
              { value: 'signing', label: 'Signing key' },
              { value: 'encryption', label: 'Encryption key' },
            ]}
            value={keyType}
            onChange={setKeyType}
            allowDeselect={false}
            w={180}
          />
          <TextInput
            label="Public key (empty: the current key)"
            value={publicKey}
            onChange={(e) => setPublicKey(e.currentTarget.value)}
            w={360}
          />
        </Group>
        <Textarea label="Reason" value={reason} onChange={(e) => setReason(e.currentTarget.value)} autosize minRows={2} />
        <Group>
          <Button onClick={() => void file()} loading={filing.isPending}>
            File revocation request
          </Button>
        </Group>
        {filed && (
          <Alert color="teal" role="status" data-testid="revocation-filed">
            The request was recorded. Tell the broker operator of it.
          </Alert>
        )}
        <ErrorNote error={filing.error} />
        <RecordTable
          rows={list.data?.requests}
          error={list.error}
          empty="No revocation requests."
          testid="revocation-requests"
          head={['Filed', 'Key', 'Reason', 'Status']}
          keyOf={(r) => r.id}
          cells={(r) => (
            <>
              <Table.Td>{when(r.created_at)}</Table.Td>
              <Table.Td>
                {r.key_type} <Code>{shortKey(r.public_key)}</Code>
              </Table.Td>
              <Table.Td>{r.reason}</Table.Td>
              <Table.Td>
                {r.request_status}
                {r.processed_by ? ` by ${r.processed_by}` : ''}
              </Table.Td>
            </>
          )}
        />
      </Stack>
    </Paper>
  );
}
