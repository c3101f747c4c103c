// The organisation's API keys: make one with its scopes and expiry (its
// secret is shown once, in the answer that made it), list and revoke them.
import { Alert, Button, Checkbox, Code, CopyButton, Group, Loader, Stack, Table, Text, TextInput, Title } from '@mantine/core';
import { useState, type FormEvent } from 'react';
import { ADMIN_SCOPE, BOUNTY_SCOPES, SCOPES, type ApiKey, type NewKey } from '@/areas/apikeys/api';
import { useApiKeys, useCreateApiKey, useRevokeApiKey } from '@/areas/apikeys/hooks';
import { can, useRequireSession } from '@/areas/account/hooks';
import { Confirm } from '@/components/Confirm';
import { ErrorNote } from '@/components/ErrorNote';
import { Section } from '@/components/Section';
import { RecordTable } from '@/components/RecordTable';
import { when } from '@/lib/format';


function CreateKey({ scopes, onMade }: { scopes: string[]; onMade: (k: NewKey) => void }) {
  const create = useCreateApiKey();
  const [name, setName] = useState('');
  const [chosen, setChosen] = useState<string[]>(['graph:read']);
  const [expiry, setExpiry] = useState('');
  const submit = (e: FormEvent) => {
    e.preventDefault();
    create.mutate(
      { name, scopes: chosen, expires_at: expiry ? new Date(expiry).toISOString() : undefined },
      {
        onSuccess: (k) => {
          setName('');
          setExpiry('');
          onMade(k);
        },
      },
    );
  };
  return (
    <Section title="New API key">
      <form onSubmit={submit}>
        <Stack>
          <TextInput label="Key name" value={name} onChange={(e) => setName(e.currentTarget.value)} required />
          <Checkbox.Group label="Scopes" value={chosen} onChange={setChosen} required>
            <Group mt="xs">
              {scopes.map((s) => (
                <Checkbox key={s} value={s} label={s} />
              ))}
            </Group>
          </Checkbox.Group>
          <TextInput
            label="Expires"
            description="Leave empty for a key that does not expire."
            type="datetime-local"
            value={expiry}
            onChange={(e) => setExpiry(e.currentTarget.value)}
          />
          <Button type="submit" loading={create.isPending} disabled={!chosen.length} w="fit-content">
            Create key
          </Button>
          <ErrorNote error={create.error} />
        </Stack>
      </form>
    </Section>
  );
}

// The secret of the key just made: shown here once, never read again.
function Secret({ k, onDone }: { k: NewKey; onDone: () => void }) {
  return (
    <Alert color="indigo" title={`Secret of "${k.name}" (shown once)`} data-testid="new-secret">
      <Stack gap="xs">
        <Text size="sm">Copy it now: it cannot be shown again. Programs send the key id and secret as Basic credentials, or exchange them at /api/v1/auth/token/ for a bearer token, which writes need.</Text>
        <Text size="sm">
          Key id: <Code data-testid="new-key-id">{k.key_id}</Code>
        </Text>
        <Text size="sm">
          Secret: <Code data-testid="new-key-secret">{k.secret}</Code>
        </Text>
        <Group>
          <CopyButton value={k.secret}>
            {({ copied, copy }) => (
              <Button size="xs" variant="default" onClick={copy}>
                {copied ? 'Copied' : 'Copy secret'}
              </Button>
            )}
          </CopyButton>
          <Button size="xs" variant="default" onClick={onDone}>
            I have kept it
          </Button>
        </Group>
      </Stack>
    </Alert>
  );
}

export default function ApiKeysPage() {
  const me = useRequireSession();
  const allowed = can(me, 'can_see_api_keys');
  const keys = useApiKeys(allowed);
  const revoke = useRevokeApiKey();
  const [made, setMade] = useState<NewKey | null>(null);
  const [doomed, setDoomed] = useState<ApiKey | null>(null);
  if (!me) return me === undefined ? <Loader aria-label="Loading" /> : null;
  const scopes = [
    ...SCOPES,
    ...(me.role_type === 'admin' ? [ADMIN_SCOPE] : []),
    ...(can(me, 'can_grant_bounty_scopes') ? BOUNTY_SCOPES : []),
  ];
  return (
    <Stack maw={1100}>
      <Title order={1} size="h2">
        API keys
      </Title>
      {!allowed ? (
        <Alert color="gray">Only an organisation administrator manages the organisation&apos;s API keys.</Alert>
      ) : (
        <>
          {made && <Secret k={made} onDone={() => setMade(null)} />}
          <CreateKey scopes={scopes} onMade={setMade} />
          <Section title="MCP for AI clients">
            <Stack gap="xs" data-testid="mcp-address">
              <Text size="sm">
                AI clients reach the organisation&apos;s skills and graph queries at{' '}
                <Code>{typeof window === 'undefined' ? '/api/v1/mcp' : `${window.location.origin}/api/v1/mcp`}</Code> with a key&apos;s
                bearer token (POST /api/v1/auth/token/).
              </Text>
              <Text size="sm">
                Tool calls need <Code>graph:read</Code> (or <Code>admin</Code>); skills that write to the graph also need{' '}
                <Code>graph:write</Code>, and their writes wait for confirmation unless the skill&apos;s policy applies them.
              </Text>
            </Stack>
          </Section>
          <Section title="Keys of the organisation">
            {keys.isLoading && <Loader size="sm" aria-label="Loading keys" />}
            <RecordTable
              rows={keys.data}
              error={keys.error}
              empty="No API keys yet: create one above for a program that calls the API."
              testid="api-keys"
              head={['Name', 'Key id', 'Scopes', 'Created', 'Last used', 'Expires', '']}
              keyOf={(k) => k.id}
              cells={(k) => (
                <>
                  <Table.Td>{k.name}</Table.Td>
                  <Table.Td>
                    <Code>{k.key_id}</Code>
                  </Table.Td>
                  <Table.Td>{k.scopes.join(', ')}</Table.Td>
                  <Table.Td>{when(k.created_at)}</Table.Td>
                  <Table.Td>{when(k.last_used_at)}</Table.Td>
                  <Table.Td>{when(k.expires_at, 'never')}</Table.Td>
                  <Table.Td>
                    <Button size="xs" color="red" onClick={() => setDoomed(k)} aria-label={`Revoke ${k.name}`}>
                      Revoke
                    </Button>
                  </Table.Td>
                </>
              )}
            />
            <ErrorNote error={revoke.error} />
          </Section>
        </>
      )}
      <Confirm
        open={!!doomed}
        title={`Revoke ${doomed?.name ?? ''}?`}
        action="Revoke key"
        busy={revoke.isPending}
        onClose={() => setDoomed(null)}
        onConfirm={() => doomed && revoke.mutate(doomed.id, { onSuccess: () => setDoomed(null) })}
      >
        <Text size="sm">Programs using this key are refused from now on. A revoked key cannot be restored.</Text>
      </Confirm>
    </Stack>
  );
}
