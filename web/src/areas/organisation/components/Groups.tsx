// The organisation's user groups: their members' count, a new group, adding a
// member, and deleting a group (confirmed). Any member reads them; only an
// organisation administrator changes them.
import { Button, Group, NativeSelect, Pagination, Table, Text, TextInput } from '@mantine/core';
import { useState, type FormEvent } from 'react';
import { Confirm } from '@/components/Confirm';
import { ErrorNote } from '@/components/ErrorNote';
import { RecordTable } from '@/components/RecordTable';
import { Section } from '@/components/Section';
import { lastError } from '@/lib/mutations';
import { LIST_PAGE, type Group as UserGroup } from '../api';
import { useAddToGroup, useCreateGroup, useDeleteGroup, useGroupPage, useMembers } from '../hooks';

export function Groups({ manage }: { manage: boolean }) {
  const [page, setPage] = useState(1);
  const groups = useGroupPage(page);
  const pages = Math.ceil((groups.data?.total ?? 0) / LIST_PAGE);
  const members = useMembers();
  const create = useCreateGroup();
  const del = useDeleteGroup();
  const add = useAddToGroup();
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [deleting, setDeleting] = useState<UserGroup | null>(null);
  const [pick, setPick] = useState<Record<string, string>>({});

  const submit = (e: FormEvent) => {
    e.preventDefault();
    create.mutate({ name: name.trim(), description }, { onSuccess: () => (setName(''), setDescription('')) });
  };
  const people = [{ value: '', label: 'Choose a member' }, ...(members.data ?? []).map((m) => ({ value: m.id, label: m.email }))];
  return (
    <Section title="User groups">
      {groups.isLoading && <Text c="dimmed">Loading groups…</Text>}
      <RecordTable
        rows={groups.data?.items}
        error={groups.error}
        empty={manage ? 'No groups yet: create one below.' : 'No groups yet.'}
        testid="groups"
        head={['Group', 'Description', 'Members', ...(manage ? ['Actions'] : [])]}
        keyOf={(g) => g.id}
        cells={(g) => (
          <>
            <Table.Td>{g.name}</Table.Td>
            <Table.Td>{g.description}</Table.Td>
            <Table.Td>{g.member_count}</Table.Td>
            {manage && (
              <Table.Td>
                <Group gap="xs" wrap="nowrap">
                  <NativeSelect
                    size="xs"
                    aria-label={`Member to add to ${g.name}`}
                    value={pick[g.id] ?? ''}
                    data={people}
                    onChange={(e) => setPick({ ...pick, [g.id]: e.currentTarget.value })}
                  />
                  <Button size="xs" variant="default" disabled={!pick[g.id]} onClick={() => add.mutate({ id: g.id, user: pick[g.id] })}>
                    Add
                  </Button>
                  <Button size="xs" color="red.9" variant="outline" aria-label={`Delete the group ${g.name}`} onClick={() => setDeleting(g)}>
                    Delete
                  </Button>
                </Group>
              </Table.Td>
            )}
          </>
        )}
      />
      {manage && (
        <form onSubmit={submit}>
          <Group align="end">
            <TextInput label="Group name" value={name} onChange={(e) => setName(e.currentTarget.value)} required />
            <TextInput label="Description" value={description} onChange={(e) => setDescription(e.currentTarget.value)} />
            <Button type="submit" loading={create.isPending} disabled={!name.trim()}>
              Create group
            </Button>
          </Group>
        </form>
      )}
      <ErrorNote error={lastError(create, add)} />
      <Confirm
        open={!!deleting}
        title={deleting ? `Delete the group ${deleting.name}?` : ''}
        action="Delete"
        busy={del.isPending}
        onClose={() => setDeleting(null)}
        onConfirm={() => deleting && del.mutate(deleting.id, { onSuccess: () => setDeleting(null) })}
      >
        <Text size="sm">Its members stay in the organisation.</Text>
        <ErrorNote error={del.error} />
      </Confirm>
      {pages > 1 && <Pagination total={pages} value={page} onChange={setPage} aria-label="Pages of the groups" />}
    </Section>
  );
}
