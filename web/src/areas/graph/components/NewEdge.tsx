// A new edge of one of the tenant's edge types between the node and another
// one found by a search.
import { Button, Modal, Select, Stack, Text, TextInput } from '@mantine/core';
import { useState, type FormEvent } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { nodeTitle } from '@/lib/graph';
import type { GraphNode } from '@/lib/types';
import { useCreateEdge, useNodeCandidates, useSchema } from '../hooks';

export function NewEdge({ open, onClose, node }: { open: boolean; onClose: () => void; node: GraphNode }) {
  const schema = useSchema();
  const [type, setType] = useState<string | null>(null);
  const [q, setQ] = useState('');
  const [other, setOther] = useState<string | null>(null);
  const create = useCreateEdge();
  const t = node.type_name ?? '';
  const types = (schema.data?.edge_types ?? []).filter((e) => !e.from || e.from.includes(t) || (e.to ?? []).includes(t));
  const def = types.find((e) => e.name === type);
  const outward = !def?.from || def.from.includes(t);
  const candidates = useNodeCandidates(q, open);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const [from, to] = outward ? [node.id, other] : [other, node.id];
    create.mutate({ type_name: type ?? '', from_node_id: from ?? '', to_node_id: to ?? '' }, { onSuccess: onClose });
  };
  return (
    <Modal opened={open} onClose={onClose} title="New edge">
      <form onSubmit={submit}>
        <Stack>
          <Select
            label="Edge type"
            data={types.map((e) => ({ value: e.name, label: e.description ? `${e.name} — ${e.description}` : e.name }))}
            value={type}
            onChange={setType}
            required
          />
          <Text size="sm">{outward ? 'From this node to:' : 'To this node from:'}</Text>
          <TextInput label="Find node" value={q} onChange={(e) => setQ(e.currentTarget.value)} />
          <Select
            label="Other node"
            data={(candidates.data ?? []).filter((c) => c.id !== node.id).map((c) => ({ value: c.id, label: `${nodeTitle(c)} (${c.type_name})` }))}
            value={other}
            onChange={setOther}
            searchable
            required
          />
          <ErrorNote error={create.error} />
          <Button type="submit">Create edge</Button>
        </Stack>
      </form>
    </Modal>
  );
}
