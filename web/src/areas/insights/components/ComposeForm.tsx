// Compose: a new insight with its indicator nodes and the automation actions
// to run on them, in one request. Nodes are one a line, the type and then
// key=value properties ("hbi value=… hash_type=md5"); actions one a line, the
// name and then its arguments. The answer lists what was imported and what
// each action did.
import { Alert, Badge, Button, Group, Select, Stack, Table, Text, TextInput, Textarea } from '@mantine/core';
import Link from 'next/link';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { useCompose, type ComposeAction, type ComposeNode } from '../consortium';

const words = (line: string) => line.trim().split(/\s+/).filter(Boolean);

export function parseNodes(text: string): ComposeNode[] {
  return text
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((l) => {
      const [type, ...props] = words(l);
      const properties: Record<string, string> = {};
      for (const p of props) {
        const at = p.indexOf('=');
        if (at > 0) properties[p.slice(0, at)] = p.slice(at + 1);
      }
      return { type_name: type.includes('=') ? '' : type, properties };
    });
}

export function parseActions(text: string): ComposeAction[] {
  return text
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((l) => {
      const [action, ...args] = words(l);
      return { action, args };
    });
}

export function ComposeForm({ onCancel }: { onCancel: () => void }) {
  const [title, setTitle] = useState('');
  const [report, setReport] = useState('');
  const [tlp, setTlp] = useState('white');
  const [nodes, setNodes] = useState('');
  const [actions, setActions] = useState('');
  const compose = useCompose();
  const done = compose.data;
  return (
    <Stack data-testid="compose">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          compose.mutate({ insight: { title, report, tlp }, nodes: parseNodes(nodes), actions: parseActions(actions) });
        }}
      >
        <Stack>
          <TextInput label="Title" value={title} onChange={(e) => setTitle(e.currentTarget.value)} />
          <Textarea label="Report" value={report} onChange={(e) => setReport(e.currentTarget.value)} autosize minRows={3} />
          <Select label="TLP" data={['white', 'green', 'amber', 'red']} value={tlp} onChange={(v) => setTlp(v ?? 'white')} allowDeselect={false} w={160} />
          <Textarea
            label="Indicator nodes, one a line (at most 500)"
            description="type key=value …, for example: hbi value=d41d8cd98f00b204e9800998ecf8427e hash_type=md5"
            value={nodes}
            onChange={(e) => setNodes(e.currentTarget.value)}
            autosize
            minRows={3}
          />
          <Textarea
            label="Actions, one a line"
            description="name and arguments, for example: enrich virustotal"
            value={actions}
            onChange={(e) => setActions(e.currentTarget.value)}
            autosize
            minRows={2}
          />
          <ErrorNote error={compose.error} />
          <Group>
            <Button type="submit" loading={compose.isPending}>
              Compose
            </Button>
            <Button variant="default" onClick={onCancel}>
              Close
            </Button>
          </Group>
        </Stack>
      </form>
      {done && (
        <Stack data-testid="compose-result">
          <Alert color="green" role="status">
            <Text size="sm">
              Created <Link href={`/insights/${done.insight.id}/`}>{done.insight.title}</Link> with {done.nodes_created} linked nodes.
            </Text>
          </Alert>
          {done.warnings.length > 0 && (
            <Alert color="yellow" data-testid="compose-warnings">
              {done.warnings.map((w) => (
                <Text size="sm" key={w}>
                  {w}
                </Text>
              ))}
            </Alert>
          )}
          {done.actions.length > 0 && (
            <Table data-testid="compose-actions">
              <Table.Tbody>
                {done.actions.map((a, i) => (
                  <Table.Tr key={`${a.action}-${i}`} data-status={a.status}>
                    <Table.Td>{[a.action, ...(a.args ?? [])].join(' ')}</Table.Td>
                    <Table.Td>
                      <Badge variant="light">{a.status}</Badge>
                    </Table.Td>
                    <Table.Td>{a.run_id ?? a.error ?? ''}</Table.Td>
                  </Table.Tr>
                ))}
              </Table.Tbody>
            </Table>
          )}
        </Stack>
      )}
    </Stack>
  );
}
