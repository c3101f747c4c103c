// A consortium's watch lists: posting one (a refused expression shows the
// server's text, and where the lexer's refusals point, a mark under the
// character), the lists of every member with their status, and closing the
// organisation's own.
import { Badge, Button, Code, Group, SegmentedControl, Stack, Table, Text, TextInput } from '@mantine/core';
import { useState, type FormEvent } from 'react';
import { Confirm } from '@/components/Confirm';
import { ErrorNote } from '@/components/ErrorNote';
import { RecordTable } from '@/components/RecordTable';
import { Section } from '@/components/Section';
import { markedPosition, type WatchList } from '../api';
import { useCloseWatchList, useCreateWatchList, useWatchLists } from '../hooks';
import { when } from '@/lib/format';

const TLPS = ['white', 'green', 'amber', 'red'];

function Marked({ query, at }: { query: string; at: number }) {
  const chars = Array.from(query);
  return (
    <Code block data-testid="expression-mark" aria-label={`The expression, marked at character ${at + 1}`}>
      {chars.join('')}
      {'\n'}
      {' '.repeat(Math.min(at, chars.length))}^
    </Code>
  );
}

function NewWatchList({ consortium }: { consortium: string }) {
  const create = useCreateWatchList(consortium);
  const [title, setTitle] = useState('');
  const [query, setQuery] = useState('');
  const [tlp, setTlp] = useState('green');
  const [sent, setSent] = useState('');
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setSent(query);
    create.mutate(
      { title, query, tlp },
      {
        onSuccess: () => {
          setTitle('');
          setQuery('');
        },
      },
    );
  };
  const at = create.error instanceof Error ? markedPosition(create.error.message) : undefined;
  return (
    <form onSubmit={submit} aria-label="New watch list">
      <Stack gap="xs">
        <Group grow align="end">
          <TextInput label="Title" value={title} onChange={(e) => setTitle(e.currentTarget.value)} required />
          <SegmentedControl data={TLPS} value={tlp} onChange={setTlp} aria-label="TLP of the watch list" />
        </Group>
        <TextInput
          label="Expression"
          description='Fields kind, value, tlp, tags, source, type_name, semantic_label; = "text", CONTAINS "text", MATCHES /pattern/; AND, OR, parentheses.'
          placeholder='kind = "sha256" AND value CONTAINS "evil"'
          value={query}
          onChange={(e) => setQuery(e.currentTarget.value)}
          styles={{ input: { fontFamily: 'monospace' } }}
          required
        />
        <ErrorNote error={create.error} />
        {at !== undefined && <Marked query={sent} at={at} />}
        <Group>
          <Button type="submit" loading={create.isPending}>
            Post watch list
          </Button>
        </Group>
      </Stack>
    </form>
  );
}

export function WatchLists({ consortium, tenant }: { consortium: string; tenant?: string }) {
  const lists = useWatchLists(consortium);
  const closing = useCloseWatchList(consortium);
  const [asked, setAsked] = useState<WatchList | null>(null);
  return (
    <Section title="Watch lists">
      <Text size="sm" c="dimmed">
        Every node a member creates is tested against the active lists; a hit is a notice in that member&apos;s inbox.
      </Text>
      <NewWatchList consortium={consortium} />
      <RecordTable
        rows={lists.data}
        error={lists.error}
        empty="No watch list has been posted to this consortium."
        testid="watch-lists"
        head={['Title', 'Expression', 'TLP', 'Status', 'Posted', '']}
        keyOf={(b) => b.id}
        cells={(b) => (
          <>
            <Table.Td>{b.title}</Table.Td>
            <Table.Td>
              <Code>{b.query}</Code>
            </Table.Td>
            <Table.Td>{b.tlp}</Table.Td>
            <Table.Td>
              <Badge variant={b.status === 'active' ? 'filled' : 'outline'} color="dark">
                {b.status}
              </Badge>
            </Table.Td>
            <Table.Td>{when(b.created_at)}</Table.Td>
            <Table.Td>
              {b.creator_tenant_id === tenant && b.status === 'active' && (
                <Button
                  size="xs"
                  variant="default"
                  loading={closing.isPending && closing.variables === b.id}
                  onClick={() => setAsked(b)}
                  aria-label={`Close ${b.title}`}
                >
                  Close
                </Button>
              )}
            </Table.Td>
          </>
        )}
      />
      <ErrorNote error={closing.error} />
      <Confirm
        open={asked !== null}
        title={`Close the watch list “${asked?.title ?? ''}”?`}
        action="Yes, close it"
        busy={closing.isPending}
        onClose={() => setAsked(null)}
        onConfirm={() => asked && closing.mutate(asked.id, { onSuccess: () => setAsked(null) })}
      >
        <Text size="sm">A closed list matches no further node; it cannot be opened again.</Text>
      </Confirm>
    </Section>
  );
}
