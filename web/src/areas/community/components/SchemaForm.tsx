import { Button, Modal, Stack, TextInput, Textarea } from '@mantine/core';
import { useState, type FormEvent } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import type { CommunitySchema } from '../api';
import { useSaveCommunitySchema } from '../hooks';

// The create form (no row) or the edit form of a row. Type definitions are a
// JSON object; an empty text gives none (on edit: leaves them as they are).
export function SchemaForm({ row, onClose }: { row: CommunitySchema | null; onClose: () => void }) {
  const [name, setName] = useState(row?.name ?? '');
  const [description, setDescription] = useState(row?.description ?? '');
  const [defs, setDefs] = useState(row?.type_definitions ? JSON.stringify(row.type_definitions, null, 2) : '');
  const save = useSaveCommunitySchema();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    save.mutate({ row, name, description, defs }, { onSuccess: onClose });
  };
  return (
    <Modal opened onClose={onClose} title={row ? `Edit ${row.name}` : 'New community schema'} size="lg">
      <form onSubmit={submit}>
        <Stack>
          <TextInput label="Name" value={name} onChange={(e) => setName(e.currentTarget.value)} />
          <TextInput label="Description" value={description} onChange={(e) => setDescription(e.currentTarget.value)} />
          <Textarea
            label="Type definitions"
            description="A JSON object; leave empty for none"
            minRows={8}
            autosize
            styles={{ input: { fontFamily: 'monospace' } }}
            value={defs}
            onChange={(e) => setDefs(e.currentTarget.value)}
          />
          <ErrorNote error={save.error} />
          <Button type="submit" loading={save.isPending}>
            Save
          </Button>
        </Stack>
      </form>
    </Modal>
  );
}
