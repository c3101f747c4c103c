import { Button, Group, TextInput } from '@mantine/core';
import { useState, type FormEvent } from 'react';
import { useGraphWrite } from '@/areas/graph/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { useShareNode } from '../hooks';
import { Section } from './Section';
import { ShareOutcome } from './ShareUndo';

// A node of the organisation shared by its id.
export function ShareNode({ id }: { id: string }) {
  const mayWrite = useGraphWrite();
  const [node, setNode] = useState('');
  const share = useShareNode();
  const result = share.data;
  if (!mayWrite) return null;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    share.mutate({ consortium: id, node: node.trim() });
  };
  return (
    <Section title="Share a node">
      <form onSubmit={submit}>
        <Group align="end">
          <TextInput label="Node id" value={node} onChange={(e) => setNode(e.currentTarget.value)} w={380} required />
          <Button type="submit">Share</Button>
        </Group>
      </form>
      <ErrorNote error={share.error} />
      {result && <ShareOutcome result={result} />}
    </Section>
  );
}
