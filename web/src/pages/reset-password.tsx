// The page of a reset link (/reset-password/?token=...): checks the token,
// then sets the new password.
import { Button, PasswordInput, Stack, Text } from '@mantine/core';
import { useRouter } from 'next/router';
import { useState, type FormEvent } from 'react';
import { useResetPassword, useResetToken } from '@/areas/account/hooks';
import { AuthCard } from '@/components/AuthCard';
import { ErrorNote } from '@/components/ErrorNote';

export default function ResetPassword() {
  const router = useRouter();
  const token = typeof router.query.token === 'string' ? router.query.token : '';
  const check = useResetToken(token, router.isReady && token !== '');
  const [password, setPassword] = useState('');
  const reset = useResetPassword();
  const done = reset.data?.message ?? '';
  const submit = (e: FormEvent) => {
    e.preventDefault();
    reset.mutate({ token, password });
  };
  return (
    <AuthCard title="Set a new password" back>
      {router.isReady && !token && <Text>This page needs the link from the reset e-mail.</Text>}
      <ErrorNote error={check.error} />
      {done ? (
        <Text role="status">{done}</Text>
      ) : (
        check.data && (
          <form onSubmit={submit}>
            <Stack>
              <Text size="sm">Account: {check.data.email}</Text>
              <PasswordInput
                label="New password"
                value={password}
                onChange={(e) => setPassword(e.currentTarget.value)}
                autoComplete="new-password"
                required
              />
              <Button type="submit">Set password</Button>
            </Stack>
          </form>
        )
      )}
      <ErrorNote error={reset.error} />
    </AuthCard>
  );
}
