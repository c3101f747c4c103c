import { Button, Group } from '@mantine/core';
import { useState, type FormEvent } from 'react';
import { NodePicker } from '@/areas/graph/components/NodePicker';
import { useGraphWrite } from '@/areas/graph/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { useShareNode } from '../hooks';
import { Section } from './Section';
import { ShareOutcome } from './ShareUndo';

// A node of the organisation, picked by search, shared into the consortium.
export function ShareNode({ id }: { id: string }) {
  const mayWrite = useGraphWrite();
  const [node, setNode] = useState<string | null>(null);
  const share = useShareNode();
  const result = share.data;
  if (!mayWrite) return null;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (node) share.mutate({ consortium: id, node });
  };
  return (
    <Section title="Share a node">
      <form onSubmit={submit}>
        <Group align="end">
          <NodePicker label="Node" value={node} onChange={setNode} />
          <Button type="submit" disabled={!node}>
            Share
          </Button>
        </Group>
      </form>
      <ErrorNote error={share.error} />
      {result && <ShareOutcome result={result} />}
    </Section>
  );
}
