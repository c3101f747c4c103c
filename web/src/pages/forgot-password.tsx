import { Button, Stack, Text, TextInput } from '@mantine/core';
import { useState, type FormEvent } from 'react';
import { useForgotPassword } from '@/areas/account/hooks';
import { AuthCard } from '@/components/AuthCard';
import { ErrorNote } from '@/components/ErrorNote';

export default function ForgotPassword() {
  const [email, setEmail] = useState('');
  const send = useForgotPassword();
  const sent = send.data?.message ?? '';
  const submit = (e: FormEvent) => {
    e.preventDefault();
    send.mutate(email);
  };
  return (
    <AuthCard title="Forgotten password" back>
      {sent ? (
        <Text role="status">{sent}</Text>
      ) : (
        <form onSubmit={submit}>
          <Stack>
            <TextInput label="E-mail" type="email" value={email} onChange={(e) => setEmail(e.currentTarget.value)} required />
            <Button type="submit" loading={send.isPending}>
              Send reset link
            </Button>
          </Stack>
        </form>
      )}
      <ErrorNote error={send.error} />
    </AuthCard>
  );
}
