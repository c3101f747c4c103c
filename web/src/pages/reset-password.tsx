// The page of a reset link (/reset-password/?token=...): checks the token,
// then sets the new password.
import { Button, PasswordInput, Stack, Text } from '@mantine/core';
import { useRouter } from 'next/router';
import { useQuery } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { AuthCard } from '@/components/AuthCard';
import { ErrorNote } from '@/components/ErrorNote';
import { api } from '@/lib/api';

export default function ResetPassword() {
  const router = useRouter();
  const token = typeof router.query.token === 'string' ? router.query.token : '';
  const check = useQuery({
    queryKey: ['reset-token', token],
    queryFn: () => api.get<{ message: string; email: string }>(`/reset-password/${encodeURIComponent(token)}/`),
    enabled: router.isReady && token !== '',
    retry: false,
  });
  const [password, setPassword] = useState('');
  const [done, setDone] = useState('');
  const [error, setError] = useState<unknown>(null);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    try {
      setDone((await api.put<{ message: string }>('/reset-password/', { token, new_password: password })).message);
    } catch (err) {
      setError(err);
    }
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
      <ErrorNote error={error} />
    </AuthCard>
  );
}
