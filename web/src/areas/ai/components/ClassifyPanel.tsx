// The ATT&CK classification of a text for a node: the tenant's model
// proposes techniques, the analyst ticks the ones that hold, and applying
// links them to the node with "uses" edges.
import { Alert, Button, Checkbox, Stack, Text, Textarea } from '@mantine/core';
import { useState } from 'react';
import { useApplyTechniques, useClassify } from '@/areas/ai/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { Section } from '@/components/Section';
import { lastError } from '@/lib/mutations';

export function ClassifyPanel({ node, mayWrite }: { node: string; mayWrite: boolean }) {
  const classify = useClassify();
  const apply = useApplyTechniques();
  const [text, setText] = useState('');
  const [picked, setPicked] = useState<string[]>([]);
  const proposals = classify.data?.proposals ?? [];
  const run = () => classify.mutate(text, { onSuccess: (r) => setPicked(r.proposals.map((p) => p.technique_id)) });
  const send = () =>
    apply.mutate({
      source_node_id: node,
      tlp: '',
      proposals: proposals
        .filter((p) => picked.includes(p.technique_id))
        .map((p) => ({ technique_id: p.technique_id, name: p.name, confidence: p.confidence })),
    });
  return (
    <Section title="ATT&CK techniques">
      <Stack data-testid="classify-panel">
        <Textarea label="Text to classify" autosize minRows={3} value={text} onChange={(e) => setText(e.currentTarget.value)} />
        <Button w="fit-content" variant="default" loading={classify.isPending} disabled={!text.trim()} onClick={run}>
          Propose techniques
        </Button>
        {classify.data && proposals.length === 0 && <Alert color="gray">The text describes no technique.</Alert>}
        {classify.data && !classify.data.attack_schema_active && (
          <Alert color="yellow">Adopt the ATT&amp;CK schema under Graph Schema to apply techniques.</Alert>
        )}
        {proposals.map((p) => (
          <Checkbox
            key={p.technique_id}
            checked={picked.includes(p.technique_id)}
            onChange={(e) =>
              setPicked(e.currentTarget.checked ? [...picked, p.technique_id] : picked.filter((t) => t !== p.technique_id))
            }
            label={`${p.technique_id} ${p.name} (${Math.round(p.confidence * 100)}%)`}
            description={p.evidence}
          />
        ))}
        {mayWrite && proposals.length > 0 && (
          <Button w="fit-content" loading={apply.isPending} disabled={!picked.length} onClick={send}>
            Apply to this node
          </Button>
        )}
        {apply.data && <Text size="sm" data-testid="classify-applied">{apply.data.applied.length} techniques linked.</Text>}
        <ErrorNote error={lastError(classify, apply)} />
      </Stack>
    </Section>
  );
}
