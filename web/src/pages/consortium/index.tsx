// The consortia of the user's organisation, the public ones it may join and
// the creation of a new one; an invitation link (/consortium/?invite=<token>) is accepted here as well.
import {
  Alert, Anchor, Button, Group, Input, Modal, Paper, PasswordInput, SegmentedControl, Stack, Table, Text, TextInput, Textarea, Title,
} from '@mantine/core';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import Link from 'next/link';
import { useRouter } from 'next/router';
import { useEffect, useState, type FormEvent } from 'react';
import { DiscoverConsortia } from '@/components/DiscoverConsortia';
import { ErrorNote } from '@/components/ErrorNote';
import { VisibilityBadge } from '@/components/VisibilityBadge';
import { VISIBILITIES, consortia, members, ownedBy } from '@/lib/consortium';
import { useRequireSession, type Profile } from '@/lib/session';
import type { Visibility } from '@/lib/types';

export default function ConsortiaPage() {
  const me = useRequireSession();
  const router = useRouter();
  // Kept once read: accepting takes the token out of the address.
  const [invite, setInvite] = useState('');
  const fromLink = router.isReady && typeof router.query.invite === 'string' ? router.query.invite : '';
  useEffect(() => {
    if (fromLink) setInvite(fromLink);
  }, [fromLink]);
  const list = useQuery({ queryKey: ['consortia'], queryFn: consortia.list, enabled: !!me });
  const [creating, setCreating] = useState(false);
  if (!me) return null;
  const tenant = me.edges?.tenant?.id;
  return (
    <Stack maw={1000}>
      <Group justify="space-between">
        <Title order={1} size="h2">
          Consortia
        </Title>
        <Button onClick={() => setCreating(true)}>New consortium</Button>
      </Group>
      {invite && <AcceptInvite token={invite} />}
      <ErrorNote error={list.error} />
      {list.data && list.data.length === 0 && <Alert color="gray">Your organisation belongs to no consortium yet.</Alert>}
      {!!list.data?.length && (
        <Table striped data-testid="consortium-table">
          <Table.Thead>
            <Table.Tr>
              <Table.Th>Consortium</Table.Th>
              <Table.Th>Slug</Table.Th>
              <Table.Th>Visibility</Table.Th>
              <Table.Th>Members</Table.Th>
              <Table.Th>Your role</Table.Th>
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {list.data.map((c) => (
              <Table.Tr key={c.id}>
                <Table.Td>
                  <Anchor component={Link} href={`/consortium/${c.id}/`}>
                    {c.name}
                  </Anchor>
                </Table.Td>
                <Table.Td>{c.slug}</Table.Td>
                <Table.Td>
                  <VisibilityBadge v={c.visibility} />
                </Table.Td>
                <Table.Td>{members(c).length}</Table.Td>
                <Table.Td>{ownedBy(c, tenant) ? 'owner' : 'member'}</Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      )}
      <DiscoverConsortia memberOf={new Set((list.data ?? []).map((c) => c.id))} />
      <CreateConsortium open={creating} onClose={() => setCreating(false)} me={me} />
    </Stack>
  );
}

// Acceptance leaves the invitation waiting for the owner's approval. Once it
// went through, the token leaves the address bar and the history entry; the
// answer stays on the page.
function AcceptInvite({ token }: { token: string }) {
  const router = useRouter();
  const qc = useQueryClient();
  const [passphrase, setPassphrase] = useState('');
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState('');
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    setBusy(true);
    try {
      const r = await consortia.acceptInvite(token, passphrase);
      setDone(r.message);
      await qc.invalidateQueries({ queryKey: ['consortia'] });
      await router.replace('/consortium/', undefined, { shallow: true });
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Paper withBorder p="md" data-testid="accept-invite">
      <form onSubmit={submit}>
        <Stack>
          <Title order={2} size="h4">
            Invitation to a consortium
          </Title>
          {done ? (
            <Text role="status">{done}</Text>
          ) : (
            <>
              <Text size="sm">
                Accepting asks the consortium&apos;s owner to admit your organisation. Give the passphrase if the owner
                gave you one.
              </Text>
              <Group align="end">
                <PasswordInput label="Passphrase" value={passphrase} onChange={(e) => setPassphrase(e.currentTarget.value)} w={320} />
                <Button type="submit" loading={busy}>
                  Accept invitation
                </Button>
              </Group>
            </>
          )}
          <ErrorNote error={error} />
        </Stack>
      </form>
    </Paper>
  );
}

function CreateConsortium({ open, onClose, me }: { open: boolean; onClose: () => void; me: Profile }) {
  const qc = useQueryClient();
  const router = useRouter();
  const [f, setF] = useState({ name: '', slug: '', description: '' });
  const [visibility, setVisibility] = useState<Visibility>('private');
  const [error, setError] = useState<unknown>(null);
  // The public kinds are for platform administrators; the server decides.
  const offered = VISIBILITIES.filter((v) => v.value === 'private' || me.role_type === 'admin');
  const set = (k: keyof typeof f) => (e: React.ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) =>
    setF({ ...f, [k]: e.currentTarget.value });
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    try {
      const c = await consortia.create({ ...f, visibility });
      await qc.invalidateQueries({ queryKey: ['consortia'] });
      onClose();
      setF({ name: '', slug: '', description: '' });
      await router.push(`/consortium/${c.id}/`);
    } catch (err) {
      setError(err);
    }
  };
  return (
    <Modal opened={open} onClose={onClose} title="New consortium">
      <form onSubmit={submit}>
        <Stack>
          <TextInput label="Name" value={f.name} onChange={set('name')} required />
          <TextInput label="Slug" description="left empty, the name is used" value={f.slug} onChange={set('slug')} />
          <Textarea label="Description" value={f.description} onChange={set('description')} autosize minRows={2} />
          {offered.length > 1 ? (
            <Input.Wrapper label="Visibility" description={VISIBILITIES.find((v) => v.value === visibility)?.note}>
              <SegmentedControl
                fullWidth
                data={offered.map((v) => ({ value: v.value, label: v.label }))}
                value={visibility}
                onChange={(v) => setVisibility(v as Visibility)}
              />
            </Input.Wrapper>
          ) : (
            <Text size="sm" data-testid="visibility">
              Private: {VISIBILITIES[0].note}.
            </Text>
          )}
          <ErrorNote error={error} />
          <Button type="submit">Create</Button>
        </Stack>
      </form>
    </Modal>
  );
}
