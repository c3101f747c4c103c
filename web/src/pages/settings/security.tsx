// The account's second factors: an authenticator app (set up with its QR
// image and a first code) and security keys through the browser's WebAuthn API.
import { Badge, Button, Code, Group, Image, List, Paper, SimpleGrid, Stack, Text, TextInput, Title } from '@mantine/core';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { api } from '@/lib/api';
import { useRequireSession } from '@/lib/session';
import * as webauthn from '@/lib/webauthn';

interface MfaStatus {
  methods: string[];
  mfa_enabled: boolean;
}
interface Credential {
  id: string;
  name: string;
  created_at: string;
}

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
  const qc = useQueryClient();
  const status = useQuery({ queryKey: ['mfa-status'], queryFn: () => api.get<MfaStatus>('/profile/mfa/status/'), enabled: !!me });
  const creds = useQuery({
    queryKey: ['webauthn-credentials'],
    queryFn: async () => (await api.get<{ credentials: Credential[] }>('/profile/mfa/webauthn/credentials/')).credentials,
    enabled: !!me,
  });
  const [setup, setSetup] = useState<{ secret: string; qr: string } | null>(null);
  const [code, setCode] = useState('');
  const [keyName, setKeyName] = useState('Security Key');
  const [codes, setCodes] = useState<string[]>([]);
  const [message, setMessage] = useState('');
  const [error, setError] = useState<unknown>(null);

  async function run(f: () => Promise<void>) {
    setError(null);
    setMessage('');
    try {
      await f();
      await qc.invalidateQueries({ queryKey: ['mfa-status'] });
      await qc.invalidateQueries({ queryKey: ['webauthn-credentials'] });
    } catch (e) {
      setError(e);
    }
  }

  const verify = (e: FormEvent) => {
    e.preventDefault();
    void run(async () => {
      const r = await api.post<{ message: string; recovery_codes: string[] }>('/profile/mfa/totp/verify/', { code });
      setMessage(r.message);
      setCodes(r.recovery_codes ?? []);
      setSetup(null);
      setCode('');
    });
  };

  const registerKey = () =>
    run(async () => {
      const opts = await api.post<{ publicKey: Record<string, unknown> }>('/profile/mfa/webauthn/register/begin/');
      const cred = await webauthn.create(opts as never);
      const r = await api.post<{ id: string; name: string; recovery_codes?: string[] }>(
        `/profile/mfa/webauthn/register/finish/?name=${encodeURIComponent(keyName)}`,
        cred,
      );
      setMessage(`Security key "${r.name}" registered`);
      setCodes(r.recovery_codes ?? []);
    });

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
                onClick={() => run(async () => setSetup(await api.post('/profile/mfa/totp/setup/')))}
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
