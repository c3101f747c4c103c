// Emergency revocation requests of the tenant: filing one (organisation
// administrators) and the list. Filing only records the request here; the
// broker operator must be told of it.
import { Alert, Button, Code, Group, Paper, Select, Stack, TextInput, Textarea, Title, Table } from '@mantine/core';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { shortKey } from '@/components/IdentityKeys';
import { RecordTable } from '@/components/RecordTable';
import { useAction } from '@/lib/action';
import { api } from '@/lib/api';

interface RevocationRequest {
  id: string;
  key_type: string;
  public_key: string;
  reason: string;
  requested_by: string;
  request_status: string;
  created_at: string;
  processed_at?: string;
  processed_by?: string;
}

export function RevocationRequests() {
  const qc = useQueryClient();
  const list = useQuery({
    queryKey: ['revocation-requests'],
    queryFn: () => api.get<{ requests: RevocationRequest[] }>('/identity/emergency-revoke-requests/'),
  });
  const [keyType, setKeyType] = useState<string | null>('signing');
  const [publicKey, setPublicKey] = useState('');
  const [reason, setReason] = useState('');
  const { busy, error, run } = useAction();
  const [filed, setFiled] = useState(false);

  const file = () =>
    run(async () => {
      setFiled(false);
      await api.post('/identity/emergency-revoke-request/', { key_type: keyType ?? '', public_key: publicKey, reason });
      setFiled(true);
      setReason('');
      setPublicKey('');
      void qc.invalidateQueries({ queryKey: ['revocation-requests'] });
    });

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
          <Button onClick={() => void file()} loading={busy}>
            File revocation request
          </Button>
        </Group>
        {filed && (
          <Alert color="teal" role="status" data-testid="revocation-filed">
            The request was recorded. Tell the broker operator of it.
          </Alert>
        )}
        <ErrorNote error={error} />
        <RecordTable
          rows={list.data?.requests}
          error={list.error}
          empty="No revocation requests."
          testid="revocation-requests"
          head={['Filed', 'Key', 'Reason', 'Status']}
          keyOf={(r) => r.id}
          cells={(r) => (
            <>
              <Table.Td>{r.created_at}</Table.Td>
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
