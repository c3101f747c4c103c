// The edit form of a node: its TLP level, its type's properties and its note.
import { Button, Modal, Select, Stack, TextInput, Textarea } from '@mantine/core';
import { useEffect, useState, type FormEvent } from 'react';
import { TLP_LEVELS } from '@/lib/graph';
import type { GraphNode } from '@/lib/types';
import { show } from './show';

export function EditNode({ open, onClose, node, fields, onSave }: {
  open: boolean; onClose: () => void; node: GraphNode; fields: string[]; onSave: (b: Record<string, unknown>) => Promise<void>;
}) {
  const [tlp, setTlp] = useState(node.tlp ?? 'white');
  const [props, setProps] = useState<Record<string, string>>({});
  const [note, setNote] = useState(node.note ?? '');
  useEffect(() => {
    setProps(Object.fromEntries(fields.map((f) => [f, show(node.properties?.[f])])));
    setTlp(node.tlp ?? 'white');
    setNote(node.note ?? '');
  }, [node, open]); // eslint-disable-line react-hooks/exhaustive-deps
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const properties: Record<string, unknown> = { ...(node.properties ?? {}) };
    for (const [k, v] of Object.entries(props)) if (v === '') delete properties[k]; else properties[k] = v;
    await onSave({ tlp, properties, note });
    onClose();
  };
  return (
    <Modal opened={open} onClose={onClose} title="Edit node">
      <form onSubmit={submit}>
        <Stack>
          <Select label="TLP" data={[...TLP_LEVELS]} value={tlp} onChange={(v) => setTlp(v ?? 'white')} allowDeselect={false} />
          {fields.map((f) => (
            <TextInput key={f} label={f} value={props[f] ?? ''} onChange={(e) => setProps({ ...props, [f]: e.currentTarget.value })} />
          ))}
          <Textarea label="Note" value={note} onChange={(e) => setNote(e.currentTarget.value)} />
          <Button type="submit">Save</Button>
        </Stack>
      </form>
    </Modal>
  );
}
