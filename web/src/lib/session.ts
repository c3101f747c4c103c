// The signed-in user and its capabilities, read from the own-profile route and
// kept by the query cache; `can` tells whether the user's capabilities offer
// something.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useRouter } from 'next/router';
import { useEffect } from 'react';
import { api, ApiError } from './api';
import type { Caps, User } from './types';

export interface Profile extends User {
  caps: Caps;
  edges?: { tenant?: { id: string; name: string } };
}

export function useProfile() {
  return useQuery<Profile | null>({
    queryKey: ['profile'],
    queryFn: async () => {
      try {
        return await api.get<Profile>('/profile/');
      } catch (e) {
        if (e instanceof ApiError && e.status === 401) return null;
        throw e;
      }
    },
    staleTime: 60_000,
    retry: false,
  });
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

export function useSignedIn() {
  const qc = useQueryClient();
  return (p?: Profile) => (p ? qc.setQueryData(['profile'], p) : qc.invalidateQueries({ queryKey: ['profile'] }));
}

// Whether the signed-in user may write to the graph. The API has no read of
// that right; the query route applies it to delete statements before they
// run, so a delete that can match no node tells it without changing anything.
export function useGraphWrite(): boolean {
  const { data: me } = useProfile();
  const elevated = !!me && (me.role_type === 'admin' || me.org_role === 'org_admin');
  const probe = useQuery({
    queryKey: ['graph-write', me?.id],
    enabled: !!me && !elevated,
    staleTime: Infinity,
    retry: false,
    queryFn: async () => {
      const never = `no node has this value ${Date.now()}-${Math.random().toString(36).slice(2)}`;
      try {
        await api.post('/graph/query', { query: `delete hbi.value = $v`, params: { v: never } });
        return true;
      } catch (e) {
        return !(e instanceof ApiError && e.status === 403);
      }
    },
  });
  return elevated || probe.data === true;
}
