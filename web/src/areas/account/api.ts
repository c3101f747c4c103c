// The account's routes, typed: the signed-in profile, sign-in with its second
// step, sign-out, the password reset, sign-up by invitation and the account's
// second factors, the profile's names, address, password and preferences;
// with the keys and query options of what the cache holds.
import { queryOptions } from '@tanstack/react-query';
import { isPublicPath, rememberSignedIn, signedInBefore } from '@/lib/session';
import { api, ApiError, request } from '@/lib/api';
import type { Caps, MfaChallenge, SignedIn, User } from '@/lib/types';

export interface Profile extends User {
  caps: Caps;
  display_name?: string;
  preferred_currency?: string;
  edges?: { tenant?: { id: string; name: string } };
  operator_config_summary?: { marketplace_available?: boolean };
}

export interface MfaStatus {
  methods: string[];
  mfa_enabled: boolean;
}

export interface Credential {
  id: string;
  name: string;
  created_at: string;
}

export interface Invite {
  invitee_email: string;
  role_template: string;
  expires_at: string;
}

export interface SignUp {
  email: string;
  username: string;
  first_name: string;
  last_name: string;
  password: string;
}

export interface ProfileChange {
  email: string;
  first_name: string;
  last_name: string;
  display_name: string;
  preferred_currency: string;
  // Confirms a change of address.
  current_password?: string;
}

export type Preferences = Record<string, unknown>;

export const CURRENCIES = ['NQX', 'USD', 'EUR', 'GBP', 'CAD', 'AUD', 'JPY'];

export type KeyOptions = { publicKey: Record<string, unknown> };

const seg = encodeURIComponent;

export const account = {
  // null when nobody is signed in.
  profile: async (): Promise<Profile | null> => {
    if (isPublicPath(window.location.pathname) && !signedInBefore()) return null;
    try {
      const p = await api.get<Profile>('/profile/');
      rememberSignedIn(true);
      return p;
    } catch (e) {
      if (e instanceof ApiError && e.status === 401) {
        rememberSignedIn(false);
        return null;
      }
      throw e;
    }
  },
  login: (email: string, password: string) => api.post<SignedIn | MfaChallenge>('/login/', { email, password }),
  loginCode: (token: string, code: string) => api.post<SignedIn>('/login/mfa/', { mfa_token: token, code }),
  loginKeyBegin: (token: string) => api.post<KeyOptions>('/login/mfa/webauthn/begin/', { mfa_token: token }),
  loginKeyFinish: (token: string, assertion: unknown) =>
    api.post<SignedIn>(`/login/mfa/webauthn/finish/?mfa_token=${seg(token)}`, assertion),
  // Google sign-in is offered when the platform configuration holds its
  // client (the public start-up information says so).
  googleOffered: async (): Promise<boolean> =>
    (await api.get<{ google_oauth_configured?: boolean }>('/bootstrap')).google_oauth_configured === true,
  logout: () => api.post<void>('/logout/'),

  forgotPassword: (email: string) => api.post<{ message: string }>('/forgot-password/', { email }),
  checkResetToken: (token: string) => api.get<{ message: string; email: string }>(`/reset-password/${seg(token)}/`),
  resetPassword: (token: string, password: string) =>
    api.put<{ message: string }>('/reset-password/', { token, new_password: password }),
  invite: (token: string) => api.get<Invite>(`/invite/${seg(token)}/`),
  register: (f: SignUp, token: string) => api.post<unknown>('/register/', { ...f, invite_token: token }),

  updateProfile: (f: ProfileChange) => api.put<User>('/profile/', f),
  changePassword: (current: string, next: string) =>
    api.put<{ message: string }>('/profile/password/', { current_password: current, new_password: next }),
  preferences: () => api.get<Preferences>('/profile/preferences/'),
  updatePreferences: (p: Preferences) => api.put<Preferences>('/profile/preferences/', p),

  mfaStatus: () => api.get<MfaStatus>('/profile/mfa/status/'),
  credentials: async () =>
    (await api.get<{ credentials: Credential[] }>('/profile/mfa/webauthn/credentials/')).credentials,
  totpSetup: () => api.post<{ secret: string; qr: string }>('/profile/mfa/totp/setup/'),
  totpVerify: (code: string) =>
    api.post<{ message: string; recovery_codes: string[] }>('/profile/mfa/totp/verify/', { code }),
  // Each removal of a second factor, and new recovery codes, ask for the password.
  totpDisable: (password: string) =>
    request<{ message: string }>('/profile/mfa/totp/', { method: 'DELETE', body: { password } }),
  recoveryRegenerate: (password: string) =>
    api.post<{ message: string; recovery_codes: string[] }>('/profile/mfa/recovery/regenerate/', { password }),
  deleteCredential: (id: string, password: string) =>
    request<{ message: string }>(`/profile/mfa/webauthn/credentials/${seg(id)}/`, { method: 'DELETE', body: { password } }),
  keyRegisterBegin: () => api.post<KeyOptions>('/profile/mfa/webauthn/register/begin/'),
  keyRegisterFinish: (name: string, credential: unknown) =>
    api.post<{ id: string; name: string; recovery_codes?: string[] }>(
      `/profile/mfa/webauthn/register/finish/?name=${seg(name)}`,
      credential,
    ),
};

export const accountKeys = {
  profile: () => ['profile'] as const,
  preferences: () => ['preferences'] as const,
  mfaStatus: () => ['mfa-status'] as const,
  credentials: () => ['webauthn-credentials'] as const,
  resetToken: (token: string) => ['reset-token', token] as const,
  invite: (token: string) => ['invite', token] as const,
};

export const accountQueries = {
  profile: () =>
    queryOptions({ queryKey: accountKeys.profile(), queryFn: account.profile, staleTime: 60_000, retry: false }),
  preferences: () => queryOptions({ queryKey: accountKeys.preferences(), queryFn: account.preferences }),
  mfaStatus: () => queryOptions({ queryKey: accountKeys.mfaStatus(), queryFn: account.mfaStatus }),
  credentials: () => queryOptions({ queryKey: accountKeys.credentials(), queryFn: account.credentials }),
  resetToken: (token: string) =>
    queryOptions({ queryKey: accountKeys.resetToken(token), queryFn: () => account.checkResetToken(token), retry: false }),
  invite: (token: string) =>
    queryOptions({ queryKey: accountKeys.invite(token), queryFn: () => account.invite(token), retry: false }),
};
