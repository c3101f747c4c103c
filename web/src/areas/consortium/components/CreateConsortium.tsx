import { Button, Input, Modal, SegmentedControl, Stack, Text, TextInput, Textarea } from '@mantine/core';
import { useRouter } from 'next/router';
import { useState, type FormEvent } from 'react';
import type { Profile } from '@/areas/account/api';
import { ErrorNote } from '@/components/ErrorNote';
import type { Visibility } from '@/lib/types';
import { useCreateConsortium } from '../hooks';
import { VISIBILITIES } from '../model';

export function CreateConsortium({ open, onClose, me }: { open: boolean; onClose: () => void; me: Profile }) {
  const router = useRouter();
  const create = useCreateConsortium();
  const [f, setF] = useState({ name: '', slug: '', description: '' });
  const [visibility, setVisibility] = useState<Visibility>('private');
  // The public kinds are for platform administrators; the server decides.
  const offered = VISIBILITIES.filter((v) => v.value === 'private' || me.role_type === 'admin');
  const set = (k: keyof typeof f) => (e: React.ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) =>
    setF({ ...f, [k]: e.currentTarget.value });
  const submit = (e: FormEvent) => {
    e.preventDefault();
    create.mutate(
      { ...f, visibility },
      {
        onSuccess: (c) => {
          onClose();
          setF({ name: '', slug: '', description: '' });
          void router.push(`/consortium/${c.id}/`);
        },
      },
    );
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
          <ErrorNote error={create.error} />
          <Button type="submit">Create</Button>
        </Stack>
      </form>
    </Modal>
  );
}
