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

// Mutations answered 403 without a graph write right: the server's text says why.
export function canWriteGraph(p: Profile | null | undefined): boolean {
  if (!p) return false;
  if (p.role_type === 'admin' || p.org_role === 'org_admin') return true;
  return p.caps?.can_write_graph === true || p.role_type === 'operator';
}
