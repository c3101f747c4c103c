// Every user account of the installation, a page at a time, with the second
// factors each holds; creating and editing accounts, disabling and enabling
// them, marking them verified, sending a password reset, removing the second
// factors, and deleting (anonymising) an account after a confirmation.
// Platform administrators only.
import { Badge, Button, Group, Loader, Pagination, Stack, Table, Text, Title } from '@mantine/core';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import type { AdminUser } from '@/areas/admin/api';
import { AdminNav } from '@/areas/admin/components/AdminNav';
import { UserForm } from '@/areas/admin/components/UserForm';
import {
  useAdminUsers, useCreateUser, useDeleteUser, useResetMFA, useResetPassword, useSetEnabled, useUpdateUser, useVerifyUser,
} from '@/areas/admin/hooks';
import { Confirm } from '@/components/Confirm';
import { ErrorNote } from '@/components/ErrorNote';
import { RecordTable } from '@/components/RecordTable';
import { lastError } from '@/lib/mutations';

const PAGE_SIZE = 20;

export default function AdminUsersPage() {
  const me = useRequireSession();
  const [page, setPage] = useState(1);
  const list = useAdminUsers(page, PAGE_SIZE, !!me);
  const creating = useCreateUser();
  const updating = useUpdateUser();
  const enabling = useSetEnabled();
  const verifying = useVerifyUser();
  const resetting = useResetPassword();
  const mfa = useResetMFA();
  const deleting = useDeleteUser();
  const error = lastError(enabling, verifying, resetting, mfa, deleting);
  const [editing, setEditing] = useState<AdminUser | null | undefined>(undefined);
  const [doomed, setDoomed] = useState<AdminUser | null>(null);
  const [notice, setNotice] = useState('');
  if (!me) return <Loader aria-label="Loading" />;
  const form = editing === null ? creating : updating;
  // Whether the list is being read again or a change is under way (the tests
  // wait for the page to settle before opening a row's menu).
  const busy = list.isFetching || [enabling, verifying, resetting, mfa, deleting].some((m) => m.isPending);
  const total = list.data?.total ?? 0;

  const save = (f: Parameters<typeof creating.mutate>[0]) => {
    const done = { onSuccess: () => setEditing(undefined) };
    if (editing) {
      const change = { email: f.email, username: f.username, first_name: f.first_name, last_name: f.last_name, country_code: f.country_code, role_type: f.role_type };
      updating.mutate({ id: editing.id, change }, done);
    } else {
      creating.mutate(f, done);
    }
  };
  const say = (p: Promise<{ message: string }>) => p.then((a) => setNotice(a.message), () => setNotice(''));

  return (
    <Stack data-testid="users-page" data-busy={String(busy)}>
      <Title order={1}>Users</Title>
      <AdminNav />
      <Group justify="space-between">
        <Text size="sm" data-testid="user-total">
          {total} users
        </Text>
        <Button onClick={() => setEditing(null)}>New user</Button>
      </Group>
      {notice && (
        <Text size="sm" role="status" data-testid="notice">
          {notice}
        </Text>
      )}
      <ErrorNote error={error} />
      <RecordTable
        rows={list.data?.users}
        error={list.error}
        empty="No users."
        testid="users"
        head={['E-mail', 'Name', 'Role', 'Organisation', 'State', 'Second factors', '']}
        keyOf={(u) => u.id}
        cells={(u) => (
          <>
            <Table.Td>{u.email}</Table.Td>
            <Table.Td>{[u.first_name, u.last_name].filter(Boolean).join(' ') || u.username}</Table.Td>
            <Table.Td>{u.role_type ?? ''}</Table.Td>
            <Table.Td>{u.org_name ?? ''}</Table.Td>
            <Table.Td>
              <Group gap={4}>
                <Text size="sm" fw={600}>
                  {u.enabled ? 'enabled' : 'disabled'}
                </Text>
                {u.verified && <Text size="sm">verified</Text>}
              </Group>
            </Table.Td>
            <Table.Td>
              <Group gap={4} data-testid={`mfa-${u.email}`}>
                {u.mfa_methods.length === 0 ? <Text size="xs">none</Text> : u.mfa_methods.map((m) => <Badge key={m}>{m}</Badge>)}
              </Group>
            </Table.Td>
            <Table.Td>
              <Group gap={4} wrap="nowrap">
                <Button size="compact-xs" variant="default" onClick={() => setEditing(u)} aria-label={`Edit ${u.email}`}>
                  Edit
                </Button>
                <Button size="compact-xs" variant="default" onClick={() => enabling.mutate({ id: u.id, on: !u.enabled })} aria-label={`${u.enabled ? 'Disable' : 'Enable'} ${u.email}`}>
                  {u.enabled ? 'Disable' : 'Enable'}
                </Button>
                <Button size="compact-xs" variant="default" onClick={() => verifying.mutate({ id: u.id, notes: '' })} aria-label={`Verify ${u.email}`}>
                  Verify
                </Button>
                <Button size="compact-xs" variant="default" onClick={() => void say(resetting.mutateAsync(u.id))} aria-label={`Reset password of ${u.email}`}>
                  Reset password
                </Button>
                <Button size="compact-xs" variant="default" onClick={() => void say(mfa.mutateAsync(u.id))} aria-label={`Reset MFA of ${u.email}`}>
                  Reset MFA
                </Button>
                <Button size="compact-xs" variant="default" onClick={() => setDoomed(u)} aria-label={`Delete ${u.email}`}>
                  Delete
                </Button>
              </Group>
            </Table.Td>
          </>
        )}
      />
      {total > PAGE_SIZE && <Pagination total={Math.ceil(total / PAGE_SIZE)} value={page} onChange={setPage} />}
      {editing !== undefined && (
        <UserForm
          key={editing?.id ?? 'new'}
          user={editing}
          open
          busy={form.isPending}
          error={form.error}
          onClose={() => setEditing(undefined)}
          onSave={save}
        />
      )}
      <Confirm
        open={!!doomed}
        title="Delete user"
        action="Delete"
        busy={deleting.isPending}
        onClose={() => setDoomed(null)}
        onConfirm={() => {
          if (doomed) deleting.mutate(doomed.id, { onSettled: () => setDoomed(null) });
        }}
      >
        <Text>
          {doomed?.email} is disabled and anonymised; its passkeys and refresh tokens go. This cannot be undone.
        </Text>
      </Confirm>
    </Stack>
  );
}
