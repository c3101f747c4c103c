// A new node of one of the tenant's node types, with the properties its type
// definition declares; a refused property shows its message on its field.
import { Button, Modal, Select, Stack, Text, TextInput } from '@mantine/core';
import { useRouter } from 'next/router';
import { useState, type FormEvent } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { ApiError } from '@/lib/api';
import { TLP_LEVELS } from '@/lib/graph';
import { ownProperties, type NodeType } from '../api';
import { useCreateNode } from '../hooks';

export function CreateNode({ open, onClose, types }: { open: boolean; onClose: () => void; types: NodeType[] }) {
  const router = useRouter();
  const create = useCreateNode();
  const [type, setType] = useState<string | null>(null);
  const [tlp, setTlp] = useState<string>('white');
  const [props, setProps] = useState<Record<string, string>>({});
  const error = create.error === null ? null : create.error instanceof ApiError ? create.error : new ApiError(0, String(create.error));
  const def = types.find((t) => t.name === type);
  const fields = ownProperties(def);
  // The server names the property its validation refused; the message goes on that field.
  const fieldOf = (e: ApiError | null) => (e ? fields.find((f) => e.message.includes(`"${f}"`) || e.message.includes(` ${f} `) || e.message.includes(`${f}:`)) : undefined);
  const bad = fieldOf(error);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const properties = Object.fromEntries(Object.entries(props).filter(([k, v]) => v !== '' && fields.includes(k)));
    create.mutate(
      { type_name: type ?? '', tlp, properties },
      {
        onSuccess: (n) => {
          onClose();
          void router.push(`/graph/nodes/${n.id}/`);
        },
      },
    );
  };
  return (
    <Modal opened={open} onClose={onClose} title="New node">
      <form onSubmit={submit}>
        <Stack>
          <Select label="Node type" data={types.map((t) => ({ value: t.name, label: t.name }))} value={type} onChange={setType} required />
          {def?.description && <Text size="sm">{def.description}</Text>}
          <Select label="TLP level" data={[...TLP_LEVELS]} value={tlp} onChange={(v) => setTlp(v ?? 'white')} allowDeselect={false} />
          {fields.map((f) => (
            <TextInput
              key={f}
              label={f}
              value={props[f] ?? ''}
              onChange={(e) => setProps({ ...props, [f]: e.currentTarget.value })}
              error={bad === f ? error?.message : undefined}
            />
          ))}
          {!bad && <ErrorNote error={error} />}
          <Button type="submit">Create</Button>
        </Stack>
      </form>
    </Modal>
  );
}
