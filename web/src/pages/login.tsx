// Sign-in: the password step, then the account's second factor (authenticator
// code, recovery code or security key), or Google sign-in when it is set up.
import { Anchor, Button, Divider, PasswordInput, SegmentedControl, Stack, Text, TextInput } from '@mantine/core';
import Link from 'next/link';
import { useRouter } from 'next/router';
import { useEffect, useState, type FormEvent } from 'react';
import { AuthCard } from '@/components/AuthCard';
import { ErrorNote } from '@/components/ErrorNote';
import { api } from '@/lib/api';
import { useProfile, useSignedIn } from '@/lib/session';
import type { MfaChallenge, SignedIn } from '@/lib/types';
import * as webauthn from '@/lib/webauthn';

export default function Login() {
  const router = useRouter();
  const signedIn = useSignedIn();
  const { data: me } = useProfile();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [challenge, setChallenge] = useState<MfaChallenge | null>(null);
  const [method, setMethod] = useState('totp');
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [google, setGoogle] = useState(false);

  const next = typeof router.query.next === 'string' && router.query.next.startsWith('/') ? router.query.next : '';

  // The stored profile sends the page on (the effect below).
  async function done(u: SignedIn) {
    await signedIn(u as never);
  }

  useEffect(() => {
    if (me) void router.replace(next || '/graph/');
  }, [me]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    // Google sign-in is offered when its start route redirects instead of refusing as
    // unconfigured; asked once per browser session, as the route counts against the
    // sign-in rate limit.
    const known = sessionStorage.getItem('nq-google-sign-in');
    if (known !== null) return setGoogle(known === '1');
    fetch('/api/v1/auth/google/start', { method: 'HEAD', redirect: 'manual' })
      .then((r) => {
        const on = r.type === 'opaqueredirect' || (r.status >= 300 && r.status < 400);
        sessionStorage.setItem('nq-google-sign-in', on ? '1' : '0');
        setGoogle(on);
      })
      .catch(() => setGoogle(false));
  }, []);

  async function run(f: () => Promise<void>) {
    setBusy(true);
    setError(null);
    try {
      await f();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  }

  const submitPassword = (e: FormEvent) => {
    e.preventDefault();
    void run(async () => {
      const r = await api.post<SignedIn | MfaChallenge>('/login/', { email, password });
      if ('mfa_required' in r && r.mfa_required) {
        setChallenge(r);
        setMethod(r.mfa_methods.includes('totp') ? 'totp' : r.mfa_methods.includes('webauthn') ? 'webauthn' : 'recovery');
        return;
      }
      await done(r as SignedIn);
    });
  };

  const submitCode = (e: FormEvent) => {
    e.preventDefault();
    void run(async () => {
      const u = await api.post<SignedIn>('/login/mfa/', { mfa_token: challenge!.mfa_token, code: code.trim() });
      await done(u);
    });
  };

  const useKey = () =>
    run(async () => {
      const opts = await api.post<{ publicKey: Record<string, unknown> }>('/login/mfa/webauthn/begin/', {
        mfa_token: challenge!.mfa_token,
      });
      const assertion = await webauthn.get(opts as never);
      const u = await api.post<SignedIn>(
        `/login/mfa/webauthn/finish/?mfa_token=${encodeURIComponent(challenge!.mfa_token)}`,
        assertion,
      );
      await done(u);
    });

  if (challenge) {
    const methods = [
      ...(challenge.mfa_methods.includes('totp') ? [{ value: 'totp', label: 'Use authenticator' }] : []),
      ...(challenge.mfa_methods.includes('webauthn') ? [{ value: 'webauthn', label: 'Use security key' }] : []),
      { value: 'recovery', label: 'Use recovery code' },
    ];
    return (
      <AuthCard title="Second step">
        {methods.length > 1 && (
          <SegmentedControl aria-label="Second factor" data={methods} value={method} onChange={setMethod} />
        )}
        {method === 'webauthn' ? (
          <Stack>
            <Text size="sm">Use the security key registered for this account.</Text>
            <Button onClick={useKey} loading={busy}>
              Sign in with security key
            </Button>
          </Stack>
        ) : (
          <form onSubmit={submitCode}>
            <Stack>
              <TextInput
                label={method === 'totp' ? 'Authenticator code' : 'Recovery code'}
                value={code}
                onChange={(e) => setCode(e.currentTarget.value)}
                autoComplete="one-time-code"
                inputMode={method === 'totp' ? 'numeric' : 'text'}
                required
                autoFocus
              />
              <Button type="submit" loading={busy}>
                Verify
              </Button>
            </Stack>
          </form>
        )}
        <ErrorNote error={error} />
        <Anchor component="button" type="button" size="sm" onClick={() => (setChallenge(null), setCode(''))}>
          Start again
        </Anchor>
      </AuthCard>
    );
  }

  return (
    <AuthCard title="Sign in to NQDB">
      <form onSubmit={submitPassword}>
        <Stack>
          <TextInput
            label="E-mail"
            type="email"
            value={email}
            onChange={(e) => setEmail(e.currentTarget.value)}
            autoComplete="username"
            required
          />
          <PasswordInput
            label="Password"
            value={password}
            onChange={(e) => setPassword(e.currentTarget.value)}
            autoComplete="current-password"
            required
          />
          <Button type="submit" loading={busy}>
            Sign in
          </Button>
        </Stack>
      </form>
      <ErrorNote error={error} />
      {google && (
        <>
          <Divider label="or" labelPosition="center" />
          <Button component="a" href="/api/v1/auth/google/start" variant="default">
            Sign in with Google
          </Button>
        </>
      )}
      <Anchor component={Link} href="/forgot-password/" size="sm">
        Forgot your password?
      </Anchor>
    </AuthCard>
  );
}
