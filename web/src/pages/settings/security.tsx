// The account's second factors: an authenticator app (set up with its QR
// image and a first code) and security keys through the browser's WebAuthn API.
import { Badge, Button, Code, Group, Image, List, Paper, SimpleGrid, Stack, Text, TextInput, Title } from '@mantine/core';
import { useState, type FormEvent } from 'react';
import {
  useCredentials, useMfaStatus, useRegisterKey, useRequireSession, useTotpSetup, useTotpVerify,
} from '@/areas/account/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { lastError } from '@/lib/mutations';
import * as webauthn from '@/lib/webauthn';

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
  const error = lastError(totpSetup, totpVerify, registerKeyM);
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
              <Badge color={totpOn ? 'green' : 'gray'}>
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
            <List size="sm" data-testid="credentials">
              {(creds.data ?? []).map((c) => (
                <List.Item key={c.id}>
                  {c.name} <Text span c="dimmed">({c.created_at})</Text>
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
        <Text role="status" c="green.9">
          {message}
        </Text>
      )}
      <RecoveryCodes codes={codes} />
      <ErrorNote error={error} />
    </Stack>
  );
}
