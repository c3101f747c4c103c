// Sign-up through an invitation link (/invite/?token=...).
import { Anchor, Button, PasswordInput, Stack, Text, TextInput } from '@mantine/core';
import Link from 'next/link';
import { useRouter } from 'next/router';
import { useQuery } from '@tanstack/react-query';
import { useEffect, useState, type FormEvent } from 'react';
import { AuthCard } from '@/components/AuthCard';
import { ErrorNote } from '@/components/ErrorNote';
import { api } from '@/lib/api';

interface Invite {
  invitee_email: string;
  role_template: string;
  expires_at: string;
}

export default function InviteSignUp() {
  const router = useRouter();
  const token = typeof router.query.token === 'string' ? router.query.token : '';
  const invite = useQuery({
    queryKey: ['invite', token],
    queryFn: () => api.get<Invite>(`/invite/${encodeURIComponent(token)}/`),
    enabled: router.isReady && token !== '',
    retry: false,
  });
  const [f, setF] = useState({ email: '', username: '', first_name: '', last_name: '', password: '' });
  const [error, setError] = useState<unknown>(null);
  const [done, setDone] = useState(false);
  useEffect(() => {
    if (invite.data) setF((v) => ({ ...v, email: invite.data.invitee_email, username: v.username || invite.data.invitee_email }));
  }, [invite.data]);
  const set = (k: keyof typeof f) => (e: React.ChangeEvent<HTMLInputElement>) => setF({ ...f, [k]: e.currentTarget.value });
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    try {
      await api.post('/register/', { ...f, invite_token: token });
      setDone(true);
    } catch (err) {
      setError(err);
    }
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
      <ErrorNote error={error} />
    </AuthCard>
  );
}
