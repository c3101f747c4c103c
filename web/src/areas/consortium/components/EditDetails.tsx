import { Button, Modal, Stack, Text, TextInput, Textarea } from '@mantine/core';
import { useState, type FormEvent } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import type { Consortium } from '@/lib/types';
import { useUpdateConsortium } from '../hooks';

export function EditDetails({ c, onClose }: { c: Consortium; onClose: () => void }) {
  const [f, setF] = useState({ name: c.name, description: c.description ?? '' });
  const update = useUpdateConsortium(c.id);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    update.mutate(f, { onSuccess: onClose });
  };
  return (
    <Modal opened onClose={onClose} title="Edit consortium">
      <form onSubmit={submit}>
        <Stack>
          <TextInput label="Name" value={f.name} onChange={(e) => setF({ ...f, name: e.currentTarget.value })} />
          <Textarea label="Description" value={f.description} onChange={(e) => setF({ ...f, description: e.currentTarget.value })} autosize minRows={2} />
          <Text size="xs">An empty field keeps its current value.</Text>
          <ErrorNote error={update.error} />
          <Button type="submit">Save</Button>
        </Stack>
      </form>
    </Modal>
  );
}
