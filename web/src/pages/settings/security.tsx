// The account's second factors: an authenticator app (set up with its QR
// image and a first code, turned off again), recovery codes made anew, and
// security keys through the browser's WebAuthn API. Each removal, and new
// recovery codes, are confirmed with the password.
import { Badge, Button, Code, Group, Image, List, Paper, PasswordInput, SimpleGrid, Stack, Text, TextInput, Title } from '@mantine/core';
import { useState, type FormEvent } from 'react';
import type { Credential } from '@/areas/account/api';
import {
  useCredentials, useDeleteCredential, useMfaStatus, useRecoveryRegenerate, useRegisterKey, useRequireSession,
  useTotpDisable, useTotpSetup, useTotpVerify,
} from '@/areas/account/hooks';
import { Confirm } from '@/components/Confirm';
import { ErrorNote } from '@/components/ErrorNote';
import { lastError } from '@/lib/mutations';
import * as webauthn from '@/lib/webauthn';
import { when } from '@/lib/format';

function RecoveryCodes({ codes }: { codes: string[] }) {
  if (!codes.length) return null;
  return (
    <Stack gap={4}>
      <Text size="sm" fw={600}>
        Recovery codes (shown once):
      </Text>
      <List size="sm" data-testid="recovery-codes">
        {codes.map((c) => (
          <List.Item key={c}>
            <Code>{c}</Code>
          </List.Item>
        ))}
      </List>
    </Stack>
  );
}

// The step that asks for confirmation, and the password, before a change.
type Pending = { kind: 'totp-off' } | { kind: 'recovery' } | { kind: 'key'; key: Credential };

const ASK: Record<Pending['kind'], { title: string; action: string; text: string }> = {
  'totp-off': {
    title: 'Turn off the authenticator?',
    action: 'Turn off',
    text: 'Sign-in no longer asks for its codes, and the recovery codes stop working.',
  },
  recovery: {
    title: 'Make new recovery codes?',
    action: 'Make new codes',
    text: 'The recovery codes you have now stop working.',
  },
  key: { title: 'Remove the security key?', action: 'Remove key', text: 'It can no longer sign you in.' },
};

export default function Security() {
  const me = useRequireSession();
  const status = useMfaStatus(!!me);
  const creds = useCredentials(!!me);
  const [code, setCode] = useState('');
  const [keyName, setKeyName] = useState('Security Key');
  const [codes, setCodes] = useState<string[]>([]);
  const [message, setMessage] = useState('');
  const totpSetup = useTotpSetup();
  const totpVerify = useTotpVerify();
  const registerKeyM = useRegisterKey();
  const totpDisable = useTotpDisable();
  const regenerate = useRecoveryRegenerate();
  const removeKey = useDeleteCredential();
  const error = lastError(totpSetup, totpVerify, registerKeyM);
  const [pending, setPending] = useState<Pending | null>(null);
  const [password, setPassword] = useState('');
  const confirming = lastError(totpDisable, regenerate, removeKey);
  // The authenticator secret of a setup not yet turned on.
  const [setup, setSetup] = useState<{ secret: string; qr: string } | null>(null);

  const startSetup = () => {
    setMessage('');
    totpSetup.mutate(undefined, { onSuccess: setSetup });
  };

  const verify = (e: FormEvent) => {
    e.preventDefault();
    setMessage('');
    totpVerify.mutate(code, {
      onSuccess: (r) => {
        setMessage(r.message);
        setCodes(r.recovery_codes ?? []);
        setSetup(null);
        setCode('');
      },
    });
  };

  const registerKey = () => {
    setMessage('');
    registerKeyM.mutate(keyName, {
      onSuccess: (r) => {
        setMessage(`Security key "${r.name}" registered`);
        setCodes(r.recovery_codes ?? []);
      },
    });
  };

  const ask = (p: Pending) => {
    totpDisable.reset();
    regenerate.reset();
    removeKey.reset();
    setPassword('');
    setPending(p);
  };
  const done = (text: string, newCodes: string[] = []) => {
    setPending(null);
    setPassword('');
    setMessage(text);
    setCodes(newCodes);
  };
  const confirm = () => {
    if (!pending) return;
    setMessage('');
    if (pending.kind === 'totp-off') totpDisable.mutate(password, { onSuccess: (r) => done(r.message) });
    else if (pending.kind === 'recovery') regenerate.mutate(password, { onSuccess: (r) => done(r.message, r.recovery_codes) });
    else {
      const { key } = pending;
      removeKey.mutate({ id: key.id, password }, { onSuccess: () => done(`Security key "${key.name}" removed`) });
    }
  };

  if (!me) return null;
  const totpOn = !!status.data?.methods?.includes('totp');
  return (
    <Stack maw={960}>
      <Title order={1} size="h2">
        Security
      </Title>
      <SimpleGrid cols={{ base: 1, md: 2 }}>
        <Paper withBorder p="md">
          <Stack>
            <Group justify="space-between">
              <Title order={2} size="h4">
                Authenticator app
              </Title>
              <Badge color={totpOn ? 'teal.9' : 'gray'}>
                {totpOn ? 'On' : 'Off'}
              </Badge>
            </Group>
            {!setup && !totpOn && (
              <Button
                variant="light"
                onClick={startSetup}
              >
                Set up authenticator
              </Button>
            )}
            {totpOn && (
              <Group>
                <Button variant="default" onClick={() => ask({ kind: 'totp-off' })}>
                  Turn off authenticator
                </Button>
              </Group>
            )}
            {status.data?.mfa_enabled && (
              <Group>
                <Button variant="default" onClick={() => ask({ kind: 'recovery' })}>
                  New recovery codes
                </Button>
              </Group>
            )}
            {setup && (
              <form onSubmit={verify}>
                <Stack>
                  <Image src={`data:image/png;base64,${setup.qr}`} alt="QR code of the authenticator secret" w={180} h={180} />
                  <Text size="sm">
                    Secret: <Code data-testid="totp-secret">{setup.secret}</Code>
                  </Text>
                  <TextInput label="Code from the app" value={code} onChange={(e) => setCode(e.currentTarget.value)} required />
                  <Button type="submit">Turn on</Button>
                </Stack>
              </form>
            )}
          </Stack>
        </Paper>
        <Paper withBorder p="md">
          <Stack>
            <Title order={2} size="h4">
              Security keys
            </Title>
            {creds.data?.length === 0 && <Text size="sm" c="dimmed">No security key registered yet.</Text>}
            <ErrorNote error={creds.error ?? status.error} />
            <List size="sm" data-testid="credentials">
              {(creds.data ?? []).map((c) => (
                <List.Item key={c.id}>
                  <Group gap="xs">
                    <span>
                      {c.name} <Text span c="dimmed">({when(c.created_at)})</Text>
                    </span>
                    <Button size="compact-xs" variant="default" onClick={() => ask({ kind: 'key', key: c })} aria-label={`Remove ${c.name}`}>
                      Remove
                    </Button>
                  </Group>
                </List.Item>
              ))}
            </List>
            {webauthn.supported() ? (
              <Group align="end">
                <TextInput label="Key name" value={keyName} onChange={(e) => setKeyName(e.currentTarget.value)} />
                <Button onClick={registerKey}>Register security key</Button>
              </Group>
            ) : (
              <Text size="sm">This browser offers no security keys.</Text>
            )}
          </Stack>
        </Paper>
      </SimpleGrid>
      {message && (
        <Text role="status" c="teal.9">
          {message}
        </Text>
      )}
      <RecoveryCodes codes={codes} />
      <ErrorNote error={error} />
      <Confirm
        open={!!pending}
        title={pending ? ASK[pending.kind].title : ''}
        action={pending ? ASK[pending.kind].action : ''}
        busy={totpDisable.isPending || regenerate.isPending || removeKey.isPending}
        onClose={() => setPending(null)}
        onConfirm={confirm}
      >
        <Text size="sm">
          {pending ? ASK[pending.kind].text : ''}
          {pending?.kind === 'key' ? ` (${pending.key.name})` : ''}
        </Text>
        <PasswordInput label="Your password" value={password} onChange={(e) => setPassword(e.currentTarget.value)} data-autofocus />
        <ErrorNote error={confirming} />
      </Confirm>
    </Stack>
  );
}
