// The form of a new user (with a password) or of an existing user's fields.
import { Button, Group, Modal, NativeSelect, PasswordInput, Stack, TextInput } from '@mantine/core';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import type { AdminUser, NewUser } from '../api';

const ROLES = ['researcher', 'operator', 'admin'];

export function UserForm(p: { user: AdminUser | null; open: boolean; busy: boolean; error: unknown; onClose: () => void; onSave: (u: NewUser) => void }) {
  const u = p.user;
  const [f, setF] = useState<NewUser>({
    email: u?.email ?? '',
    username: u?.username ?? '',
    password: '',
    first_name: u?.first_name ?? '',
    last_name: u?.last_name ?? '',
    country_code: u?.country_code ?? '',
    role_type: u?.role_type ?? 'researcher',
  });
  const field = (k: keyof NewUser) => (e: { currentTarget: { value: string } }) => setF({ ...f, [k]: e.currentTarget.value });
  return (
    <Modal opened={p.open} onClose={p.onClose} title={u ? `Edit ${u.email}` : 'New user'} closeButtonProps={{ 'aria-label': 'Close' }}>
      <Stack>
        <TextInput label="E-mail" value={f.email} onChange={field('email')} />
        <TextInput label="User name" value={f.username} onChange={field('username')} />
        {!u && <PasswordInput label="Password" value={f.password} onChange={field('password')} />}
        <TextInput label="First name" value={f.first_name} onChange={field('first_name')} />
        <TextInput label="Last name" value={f.last_name} onChange={field('last_name')} />
        <TextInput label="Country code" value={f.country_code} onChange={field('country_code')} />
        <NativeSelect label="Role" value={f.role_type} onChange={field('role_type')} data={ROLES} />
        <ErrorNote error={p.error} />
        <Group justify="end">
          <Button variant="default" onClick={p.onClose}>
            Cancel
          </Button>
          <Button onClick={() => p.onSave(f)} loading={p.busy}>
            Save
          </Button>
        </Group>
      </Stack>
    </Modal>
  );
}
