// The organisation's AI provider: which service its skills run on, its API
// key (sent once, never shown again: the server keeps it sealed), an
// endpoint of its own, and a test with one small model call. Organisation
// administrators only (the server refuses everyone else).
import { Alert, Badge, Button, Group, PasswordInput, Select, Stack, Table, Text, TextInput, Title } from '@mantine/core';
import { useState, type FormEvent } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { PROVIDERS, type ProviderSettings } from '@/areas/ai/api';
import { useDeleteProvider, useProviderSettings, usePutProvider, useTestProvider } from '@/areas/ai/hooks';
import { ApiError } from '@/lib/api';
import { ErrorNote } from '@/components/ErrorNote';
import { lastError } from '@/lib/mutations';
import { when } from '@/lib/format';

function Form({ current }: { current: ProviderSettings | undefined }) {
  const put = usePutProvider();
  const [provider, setProvider] = useState(current?.provider ?? 'openai');
  const [key, setKey] = useState('');
  const [base, setBase] = useState(current?.base_url ?? '');
  const submit = (e: FormEvent) => {
    e.preventDefault();
    put.mutate({ provider, api_key: key, base_url: base }, { onSuccess: () => setKey('') });
  };
  return (
    <form onSubmit={submit}>
      <Stack>
        <Select label="Provider" data={PROVIDERS} value={provider} onChange={(v) => setProvider(v ?? 'openai')} allowDeselect={false} />
        <PasswordInput
          label="API key"
          description={current?.api_key_set ? 'A key is stored; leave empty to keep it.' : 'Required.'}
          value={key}
          onChange={(e) => setKey(e.currentTarget.value)}
        />
        <TextInput label="Endpoint" description="Leave empty for the provider's own." value={base} onChange={(e) => setBase(e.currentTarget.value)} />
        <Button type="submit" w="fit-content" loading={put.isPending}>
          Save
        </Button>
        <ErrorNote error={put.error} />
      </Stack>
    </form>
  );
}

export default function AIProviderPage() {
  const me = useRequireSession();
  const settings = useProviderSettings();
  const test = useTestProvider();
  const remove = useDeleteProvider();
  if (!me) return null;
  const none = settings.error instanceof ApiError && settings.error.status === 404;
  const current = settings.data;
  return (
    <Stack maw={640}>
      <Title order={1} size="h2">AI provider</Title>
      {!none && <ErrorNote error={settings.error} />}
      {none && <Alert color="gray">No provider is set: skills cannot run until one is.</Alert>}
      {(current || none) && <Form key={current?.id ?? 'new'} current={current} />}
      {current && (
        <Stack gap="xs" data-testid="provider-current">
          <Table withTableBorder>
            <Table.Tbody>
              {Object.entries(current.model_map).map(([cls, model]) => (
                <Table.Tr key={cls}>
                  <Table.Td>{cls}</Table.Td>
                  <Table.Td>{model}</Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
          <Text size="sm">
            Last test:{' '}
            {current.last_test_at ? (
              <Badge color={current.last_test_ok ? 'teal.9' : 'red.9'}>{when(current.last_test_at)}</Badge>
            ) : (
              'never'
            )}
          </Text>
          <Group>
            <Button variant="default" loading={test.isPending} onClick={() => test.mutate(undefined)}>
              Test connection
            </Button>
            <Button color="red" loading={remove.isPending} onClick={() => remove.mutate(undefined)}>
              Remove
            </Button>
          </Group>
          {test.data && (
            <Alert color="teal" data-testid="provider-test-ok">
              The model {test.data.model} answered in {test.data.latency_ms} ms.
            </Alert>
          )}
          <ErrorNote error={lastError(test, remove)} />
        </Stack>
      )}
    </Stack>
  );
}
