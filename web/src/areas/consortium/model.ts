// What the consortium pages derive from the routes' answers: the kinds of
// visibility, pending memberships, ownership, names and times, and the
// passphrase of a new invitation.
import type { Consortium, ConsortiumMembership, Visibility } from '@/lib/types';

export const VISIBILITIES: { value: Visibility; label: string; note: string }[] = [
  { value: 'private', label: 'Private', note: 'members join by invitation only' },
  { value: 'public', label: 'Public', note: 'listed; an owner approves each request to join' },
  { value: 'public_auto_join', label: 'Public, open', note: 'listed; anyone may join at once' },
];

// Whether a membership is still a request waiting for the owner.
export const pending = (m: ConsortiumMembership): boolean => !m.joined_at || m.joined_at.startsWith('0001-01-01');

export const members = (c: Consortium | undefined): ConsortiumMembership[] => c?.edges?.memberships ?? [];

// Whether the tenant holds the consortium's owner row.
export function ownedBy(c: Consortium | undefined, tenantId: string | undefined): boolean {
  return !!tenantId && members(c).some((m) => m.role === 'owner' && m.edges?.tenant?.id === tenantId);
}

export function tenantName(t: { id: string; name?: string } | undefined): string {
  return t?.name || (t ? t.id.slice(0, 8) : 'unknown organisation');
}

export { when } from '@/lib/format';

// A passphrase for an invitation, from the browser's random source: five
// groups of four characters without look-alikes (about 100 bits).
export function newPassphrase(): string {
  const alphabet = 'abcdefghjkmnpqrstuvwxyz23456789';
  const limit = 256 - (256 % alphabet.length); // bytes past it would favour the first letters
  const chars: string[] = [];
  while (chars.length < 20) {
    for (const b of crypto.getRandomValues(new Uint8Array(32))) {
      if (b < limit && chars.length < 20) chars.push(alphabet[b % alphabet.length]);
    }
  }
  return [0, 4, 8, 12, 16].map((i) => chars.slice(i, i + 4).join('')).join('-');
}
