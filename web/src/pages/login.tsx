// Sign-in: the password step, then the account's second factor (authenticator
// code, recovery code or security key), or Google sign-in when it is set up.
import { Anchor, Button, Divider, PasswordInput, SegmentedControl, Stack, Text, TextInput } from '@mantine/core';
import Link from 'next/link';
import { useRouter } from 'next/router';
import { useEffect, useState, type FormEvent } from 'react';
import { AuthCard } from '@/components/AuthCard';
import { ErrorNote } from '@/components/ErrorNote';
import { useCodeSignIn, useGoogleSignIn, useKeySignIn, usePasswordSignIn, useProfile } from '@/areas/account/hooks';
import { landingPath } from '@/lib/landing';
import { lastError } from '@/lib/mutations';
import type { MfaChallenge } from '@/lib/types';

export default function Login() {
  const router = useRouter();
  const { data: me } = useProfile();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [challenge, setChallenge] = useState<MfaChallenge | null>(null);
  const [method, setMethod] = useState('totp');
  const [code, setCode] = useState('');
  const google = useGoogleSignIn();
  // A finished sign-in stores the profile, which sends the page on (the effect below).
  const byPassword = usePasswordSignIn();
  const byCode = useCodeSignIn();
  const byKey = useKeySignIn();
  const busy = byPassword.isPending || byCode.isPending || byKey.isPending;
  const error = lastError(byPassword, byCode, byKey);

  const next = typeof router.query.next === 'string' && router.query.next.startsWith('/') ? router.query.next : '';

  useEffect(() => {
    if (me) void router.replace(next || landingPath(me));
  }, [me]); // eslint-disable-line react-hooks/exhaustive-deps

  const submitPassword = (e: FormEvent) => {
    e.preventDefault();
    byPassword.mutate(
      { email, password },
      {
        onSuccess: (r) => {
          if ('mfa_required' in r && r.mfa_required) {
            setChallenge(r);
            setMethod(r.mfa_methods.includes('totp') ? 'totp' : r.mfa_methods.includes('webauthn') ? 'webauthn' : 'recovery');
          }
        },
      },
    );
  };

  const submitCode = (e: FormEvent) => {
    e.preventDefault();
    byCode.mutate({ token: challenge!.mfa_token, code: code.trim() });
  };

  const useKey = () => byKey.mutate(challenge!.mfa_token);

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
