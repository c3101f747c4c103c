// Sign-up through an invitation link (/invite/?token=...).
import { Anchor, Button, PasswordInput, Stack, Text, TextInput } from '@mantine/core';
import Link from 'next/link';
import { useRouter } from 'next/router';
import { useEffect, useState, type FormEvent } from 'react';
import { useInvite, useRegister } from '@/areas/account/hooks';
import { AuthCard } from '@/components/AuthCard';
import { ErrorNote } from '@/components/ErrorNote';

export default function InviteSignUp() {
  const router = useRouter();
  const token = typeof router.query.token === 'string' ? router.query.token : '';
  const invite = useInvite(token, router.isReady && token !== '');
  const [f, setF] = useState({ email: '', username: '', first_name: '', last_name: '', password: '' });
  const register = useRegister();
  const done = register.isSuccess;
  useEffect(() => {
    if (invite.data) setF((v) => ({ ...v, email: invite.data.invitee_email, username: v.username || invite.data.invitee_email }));
  }, [invite.data]);
  const set = (k: keyof typeof f) => (e: React.ChangeEvent<HTMLInputElement>) => setF({ ...f, [k]: e.currentTarget.value });
  const submit = (e: FormEvent) => {
    e.preventDefault();
    register.mutate({ form: f, token });
  };
  return (
    <AuthCard title="Join NQDB">
      <ErrorNote error={invite.error} />
      {done ? (
        <Text role="status">
          Your account is ready. <Anchor component={Link} href="/login/">Sign in</Anchor>
        </Text>
      ) : (
        invite.data && (
          <form onSubmit={submit}>
            <Stack>
              <Text size="sm">
                Invitation for {invite.data.invitee_email} as {invite.data.role_template}
              </Text>
              <TextInput label="E-mail" type="email" value={f.email} onChange={set('email')} required />
              <TextInput label="User name" value={f.username} onChange={set('username')} required />
              <TextInput label="First name" value={f.first_name} onChange={set('first_name')} />
              <TextInput label="Last name" value={f.last_name} onChange={set('last_name')} />
              <PasswordInput label="Password" value={f.password} onChange={set('password')} autoComplete="new-password" required />
              <Button type="submit">Create account</Button>
            </Stack>
          </form>
        )
      )}
      <ErrorNote error={register.error} />
    </AuthCard>
  );
}
