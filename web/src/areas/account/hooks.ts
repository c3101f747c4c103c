// The account's reads and changes as hooks: the signed-in profile and its
// capabilities, sign-in and sign-out, the password reset, sign-up by
// invitation, the second factors, and the profile's own changes.
import { useMutation, useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query';
import { useRouter } from 'next/router';
import { useEffect, useState } from 'react';
import type { SignedIn } from '@/lib/types';
import { rememberSignedIn } from '@/lib/session';
import * as webauthn from '@/lib/webauthn';
import { account, accountKeys, accountQueries, type Preferences, type Profile, type ProfileChange, type SignUp } from './api';

export function useProfile() {
  return useQuery(accountQueries.profile());
}

export function can(p: Profile | null | undefined, cap: string): boolean {
  return !!p && p.caps?.[cap] === true;
}

// Sends a visitor who is not signed in to the sign-in page, with the page to
// come back to.
export function useRequireSession(): Profile | null | undefined {
  const { data, isLoading } = useProfile();
  const router = useRouter();
  useEffect(() => {
    if (!isLoading && data === null) {
      void router.replace({ pathname: '/login/', query: { next: router.asPath } });
    }
  }, [isLoading, data, router]);
  return data;
}

// The answer of a finished sign-in is the profile; the page moves on once it
// is in the cache.
const signedIn = (qc: QueryClient, u: SignedIn) => {
  rememberSignedIn(true);
  return qc.setQueryData(accountKeys.profile(), u as unknown as Profile);
};

export function usePasswordSignIn() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ email, password }: { email: string; password: string }) => account.login(email, password),
    onSuccess: (r) => {
      if (!('mfa_required' in r && r.mfa_required)) signedIn(qc, r as SignedIn);
    },
  });
}

export function useCodeSignIn() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ token, code }: { token: string; code: string }) => account.loginCode(token, code),
    onSuccess: (u) => signedIn(qc, u),
  });
}

export function useKeySignIn() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: async (token: string) => {
      const opts = await account.loginKeyBegin(token);
      const assertion = await webauthn.get(opts as never);
      return account.loginKeyFinish(token, assertion);
    },
    onSuccess: (u) => signedIn(qc, u),
  });
}

// Whether Google sign-in is offered; asked once per browser session, as the
// route counts against the sign-in rate limit.
export function useGoogleSignIn(): boolean {
  const [google, setGoogle] = useState(false);
  useEffect(() => {
    const known = sessionStorage.getItem('nq-google-sign-in');
    if (known !== null) return setGoogle(known === '1');
    account
      .googleOffered()
      .then((on) => {
        sessionStorage.setItem('nq-google-sign-in', on ? '1' : '0');
        setGoogle(on);
      })
      .catch(() => setGoogle(false));
  }, []);
  return google;
}

// Signs out whatever the server answers: the cache is emptied and the
// sign-in page shown.
export function useSignOut() {
  const qc = useQueryClient();
  const router = useRouter();
  return useMutation({
    mutationFn: account.logout,
    onSettled: async () => {
      rememberSignedIn(false);
      qc.clear();
      await router.replace('/login/');
    },
  });
}

export function useForgotPassword() {
  return useMutation({ mutationFn: account.forgotPassword });
}

export function useResetToken(token: string, enabled: boolean) {
  return useQuery({ ...accountQueries.resetToken(token), enabled });
}

export function useResetPassword() {
  return useMutation({
    mutationFn: ({ token, password }: { token: string; password: string }) => account.resetPassword(token, password),
  });
}

export function useInvite(token: string, enabled: boolean) {
  return useQuery({ ...accountQueries.invite(token), enabled });
}

export function useRegister() {
  return useMutation({ mutationFn: ({ form, token }: { form: SignUp; token: string }) => account.register(form, token) });
}

export function useMfaStatus(enabled: boolean) {
  return useQuery({ ...accountQueries.mfaStatus(), enabled });
}

export function useCredentials(enabled: boolean) {
  return useQuery({ ...accountQueries.credentials(), enabled });
}

// After each change of a second factor both lists are read again.
function useFactorChange<T, V>(mutationFn: (v: V) => Promise<T>) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn,
    onSuccess: async () => {
      await qc.invalidateQueries({ queryKey: accountKeys.mfaStatus() });
      await qc.invalidateQueries({ queryKey: accountKeys.credentials() });
    },
  });
}

export const useTotpSetup = () => useFactorChange(() => account.totpSetup());
export const useTotpVerify = () => useFactorChange((code: string) => account.totpVerify(code));
export const useRegisterKey = () =>
  useFactorChange(async (name: string) => {
    const opts = await account.keyRegisterBegin();
    const cred = await webauthn.create(opts as never);
    return account.keyRegisterFinish(name, cred);
  });
export const useTotpDisable = () => useFactorChange((password: string) => account.totpDisable(password));
export const useRecoveryRegenerate = () => useFactorChange((password: string) => account.recoveryRegenerate(password));
export const useDeleteCredential = () =>
  useFactorChange(({ id, password }: { id: string; password: string }) => account.deleteCredential(id, password));

export function usePreferences(enabled: boolean) {
  return useQuery({ ...accountQueries.preferences(), enabled });
}

export function useUpdateProfile() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (f: ProfileChange) => account.updateProfile(f),
    onSuccess: () => qc.invalidateQueries({ queryKey: accountKeys.profile() }),
  });
}

export function useChangePassword() {
  return useMutation({
    mutationFn: ({ current, next }: { current: string; next: string }) => account.changePassword(current, next),
  });
}

export function useUpdatePreferences() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (p: Preferences) => account.updatePreferences(p),
    onSuccess: (saved) => qc.setQueryData(accountKeys.preferences(), saved),
  });
}
