// The organisation's members with their role, TLP clearance and delegated
// roles. An administrator changes them, resets a member's password and
// removes a member (confirmed; the server keeps a removed member, disabled, in
// the list); everyone else reads the list.
import { Button, Checkbox, Group, NativeSelect, PasswordInput, Stack, Pagination, Table, Text } from '@mantine/core';
import { useState } from 'react';
import { Confirm } from '@/components/Confirm';
import { ErrorNote } from '@/components/ErrorNote';
import { RecordTable } from '@/components/RecordTable';
import { Section } from '@/components/Section';
import { TlpBadge } from '@/components/TlpBadge';
import { lastError } from '@/lib/mutations';
import { LIST_PAGE, SCOPE_ROLES, type Member } from '../api';
import { useMemberPage, useRemoveMember, useResetPassword, useSetRole, useSetScopeRole, useSetTlp } from '../hooks';

// A role as one choice: the role type and the organisation role together.
export const ROLES = [
  ['operator|', 'Operator'],
  ['operator|org_admin', 'Organisation administrator'],
  ['researcher|', 'Researcher'],
  ['admin|', 'Platform administrator'],
] as const;
const TLPS = ['white', 'green', 'amber', 'red'];

const roleOf = (m: Member) => `${m.role_type}|${m.role_type === 'operator' ? m.org_role : ''}`;
const roleName = (m: Member) => ROLES.find(([v]) => v === roleOf(m))?.[1] ?? m.role_type;
const nameOf = (m: Member) => [m.first_name, m.last_name].filter(Boolean).join(' ') || m.username || m.email;

export function Members({ manage, selfId }: { manage: boolean; selfId: string }) {
  const [page, setPage] = useState(1);
  const members = useMemberPage(page);
  const pages = Math.ceil((members.data?.total ?? 0) / LIST_PAGE);
  const setRole = useSetRole();
  const setTlp = useSetTlp();
  const setScope = useSetScopeRole();
  const remove = useRemoveMember();
  const reset = useResetPassword();
  const [removing, setRemoving] = useState<Member | null>(null);
  const [resetting, setResetting] = useState<Member | null>(null);
  const [password, setPassword] = useState('');

  const head = ['Member', 'Role', 'TLP clearance', 'Delegated roles', ...(manage ? ['Actions'] : [])];
  return (
    <Section title="Members">
      {members.isLoading && <Text c="dimmed">Loading members…</Text>}
      <RecordTable
        rows={members.data?.items}
        error={members.error}
        empty="No members yet: invite someone below."
        testid="members"
        head={head}
        keyOf={(m) => m.id}
        cells={(m) => {
          const who = nameOf(m);
          return (
            <>
              <Table.Td>
                <Text size="sm" fw={500}>
                  {who}
                </Text>
                <Text size="xs" c="dimmed">
                  {m.email}
                  {m.enabled ? '' : ' · removed'}
                </Text>
              </Table.Td>
              <Table.Td>
                {manage && m.id !== selfId ? (
                  <NativeSelect
                    aria-label={`Role of ${who}`}
                    value={roleOf(m)}
                    data={ROLES.map(([value, label]) => ({ value, label }))}
                    onChange={(e) => {
                      const [role_type, org_role] = e.currentTarget.value.split('|');
                      setRole.mutate({ id: m.id, role_type, org_role });
                    }}
                  />
                ) : (
                  roleName(m)
                )}
              </Table.Td>
              <Table.Td>
                {manage && m.id !== selfId ? (
                  <NativeSelect
                    aria-label={`TLP clearance of ${who}`}
                    value={m.tlp || 'white'}
                    data={TLPS}
                    onChange={(e) => setTlp.mutate({ id: m.id, tlp: e.currentTarget.value })}
                  />
                ) : (
                  <TlpBadge tlp={m.tlp || 'white'} />
                )}
              </Table.Td>
              <Table.Td>
                {manage ? (
                  <Group gap="xs">
                    {SCOPE_ROLES.map(([scope, label, flag]) => (
                      <Checkbox
                        key={scope}
                        label={label}
                        aria-label={`${label} administrator: ${who}`}
                        checked={m[flag]}
                        onChange={(e) => setScope.mutate({ id: m.id, scope, grant: e.currentTarget.checked })}
                      />
                    ))}
                  </Group>
                ) : (
                  SCOPE_ROLES.filter(([, , flag]) => m[flag])
                    .map(([, label]) => label)
                    .join(', ') || 'none'
                )}
              </Table.Td>
              {manage && (
                <Table.Td>
                  {m.id !== selfId && (
                    <Group gap="xs" wrap="nowrap">
                      <Button size="xs" variant="default" aria-label={`Reset password of ${who}`} onClick={() => setResetting(m)}>
                        Reset password
                      </Button>
                      {m.enabled && (
                        <Button size="xs" color="red.9" variant="outline" aria-label={`Remove ${who}`} onClick={() => setRemoving(m)}>
                          Remove
                        </Button>
                      )}
                    </Group>
                  )}
                </Table.Td>
              )}
            </>
          );
        }}
      />
      <ErrorNote error={lastError(setRole, setTlp, setScope)} />
      {reset.data && (
        <Text role="status" data-testid="reset-note">
          {reset.data.message}
        </Text>
      )}
      <Confirm
        open={!!removing}
        title={removing ? `Remove ${nameOf(removing)}?` : ''}
        action="Remove"
        busy={remove.isPending}
        onClose={() => {
          setRemoving(null);
          remove.reset();
        }}
        onConfirm={() => removing && remove.mutate(removing.id, { onSuccess: () => setRemoving(null) })}
      >
        <Text size="sm">The member is signed out and can no longer sign in.</Text>
        <ErrorNote error={remove.error} />
      </Confirm>
      <Confirm
        open={!!resetting}
        title={resetting ? `Reset the password of ${nameOf(resetting)}?` : ''}
        action="Reset password"
        busy={reset.isPending}
        onClose={() => {
          setResetting(null);
          setPassword('');
        }}
        onConfirm={() =>
          resetting &&
          reset.mutate(
            { id: resetting.id, password },
            {
              onSuccess: () => {
                setResetting(null);
                setPassword('');
              },
            },
          )
        }
      >
        <Stack gap="xs">
          <Text size="sm">The member is signed out and signs in with the new password.</Text>
          <PasswordInput label="New password" value={password} onChange={(e) => setPassword(e.currentTarget.value)} autoComplete="new-password" />
          <ErrorNote error={reset.error} />
        </Stack>
      </Confirm>
      {pages > 1 && <Pagination total={pages} value={page} onChange={setPage} aria-label="Pages of the members" />}
    </Section>
  );
}
