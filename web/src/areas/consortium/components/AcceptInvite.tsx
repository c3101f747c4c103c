import { Button, Group, Paper, PasswordInput, Stack, Text, Title } from '@mantine/core';
import { useRouter } from 'next/router';
import { useState, type FormEvent } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { useAcceptInvite } from '../hooks';

// Acceptance leaves the invitation waiting for the owner's approval. Once it
// went through, the token leaves the address bar and the history entry; the
// answer stays on the page.
export function AcceptInvite({ token }: { token: string }) {
  const router = useRouter();
  const [passphrase, setPassphrase] = useState('');
  const accept = useAcceptInvite();
  const [done, setDone] = useState('');
  const submit = (e: FormEvent) => {
    e.preventDefault();
    accept.mutate(
      { token, passphrase },
      {
        onSuccess: (r) => {
          setDone(r.message);
          void router.replace('/consortium/', undefined, { shallow: true });
        },
      },
    );
  };
  return (
    <Paper withBorder p="md" data-testid="accept-invite">
      <form onSubmit={submit}>
        <Stack>
          <Title order={2} size="h4">
            Invitation to a consortium
          </Title>
          {done ? (
            <Text role="status">{done}</Text>
          ) : (
            <>
              <Text size="sm">
                Accepting asks the consortium&apos;s owner to admit your organisation. Give the passphrase if the owner
                gave you one.
              </Text>
              <Group align="end">
                <PasswordInput label="Passphrase" value={passphrase} onChange={(e) => setPassphrase(e.currentTarget.value)} w={320} />
                <Button type="submit" loading={accept.isPending}>
                  Accept invitation
                </Button>
              </Group>
            </>
          )}
          <ErrorNote error={accept.error} />
        </Stack>
      </form>
    </Paper>
  );
}
