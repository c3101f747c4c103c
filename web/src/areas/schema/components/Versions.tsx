// The schema's versions, newest first: each with its status and its types; a
// draft's type definitions edited as JSON (the server's validation text shown
// as it answers), a draft published and an archived version rolled back to,
// each confirmed. Without the right to edit the schema the list is read only.
import { Badge, Button, Code, Group, Stack, Table, Text, TextInput, Textarea } from '@mantine/core';
import { useState, type FormEvent } from 'react';
import { Confirm } from '@/components/Confirm';
import { ErrorNote } from '@/components/ErrorNote';
import { RecordTable } from '@/components/RecordTable';
import { Section } from '@/components/Section';
import type { TypeDefinitions, Version } from '../api';
import { useCreateVersion, usePublish, useRollback, useSetDefinitions, useVersions } from '../hooks';
import { when } from '@/lib/format';
import { ArrowRightIcon } from '@/components/Icons';

const STATUS_COLOUR: Record<string, string> = { draft: 'gray.7', active: 'teal.9', archived: 'dark.6' };

function typeSummary(d: TypeDefinitions | undefined): string {
  const nodes = (d?.nodes ?? []).map((n) => n.name);
  const edges = (d?.edges ?? []).map((e) => e.name);
  if (!nodes.length && !edges.length) return 'no types of its own';
  return [nodes.length ? `nodes: ${nodes.join(', ')}` : '', edges.length ? `edges: ${edges.join(', ')}` : ''].filter(Boolean).join('; ');
}

function Definitions({ v, edit, onDone }: { v: Version; edit: boolean; onDone: () => void }) {
  const [text, setText] = useState(JSON.stringify(v.type_definitions ?? { nodes: [], edges: [] }, null, 2));
  const [local, setLocal] = useState('');
  const save = useSetDefinitions();
  if (!edit) {
    return (
      <Stack gap={4}>
        {(v.type_definitions?.nodes ?? []).map((n) => (
          <Text key={n.name} size="sm">
            <Code>{n.name}</Code>{' '}
            {(n.properties ?? []).map((p) => `${p.name} (${p.type}${p.required ? ', required' : ''}${p.values?.length ? `: ${p.values.join(' | ')}` : ''})`).join(', ') ||
              'no properties'}
          </Text>
        ))}
        {(v.type_definitions?.edges ?? []).map((e) => (
          <Text key={e.name} size="sm">
            <Code>{e.name}</Code> {(e.from ?? ['any']).join(', ')} <ArrowRightIcon size={14} /> {(e.to ?? ['any']).join(', ')}
          </Text>
        ))}
        {!v.type_definitions?.nodes?.length && !v.type_definitions?.edges?.length && <Text size="sm">No types of its own.</Text>}
      </Stack>
    );
  }
  const submit = () => {
    setLocal('');
    let defs: unknown;
    try {
      defs = JSON.parse(text);
    } catch (e) {
      setLocal(`Not JSON: ${(e as Error).message}`);
      return;
    }
    save.mutate({ id: v.id, defs }, { onSuccess: onDone });
  };
  return (
    <Stack gap="xs">
      <Textarea
        label={`Type definitions of ${v.version}`}
        description='{"nodes": [{"name", "properties": [{"name", "type", "required", "values"}]}], "edges": [{"name", "from", "to"}]}'
        autosize
        minRows={8}
        styles={{ input: { fontFamily: 'monospace' } }}
        value={text}
        onChange={(e) => setText(e.currentTarget.value)}
      />
      <ErrorNote error={local || save.error} />
      <Group>
        <Button onClick={submit} loading={save.isPending}>
          Save type definitions
        </Button>
        <Button variant="default" onClick={onDone}>
          Close
        </Button>
      </Group>
    </Stack>
  );
}

export function Versions({ canEdit }: { canEdit: boolean }) {
  const versions = useVersions();
  const create = useCreateVersion();
  const publish = usePublish();
  const rollback = useRollback();
  const [name, setName] = useState('');
  const [open, setOpen] = useState<string | null>(null);
  const [asked, setAsked] = useState<{ v: Version; what: 'publish' | 'rollback' } | null>(null);
  const acting = asked?.what === 'publish' ? publish : rollback;

  const submit = (e: FormEvent) => {
    e.preventDefault();
    create.mutate(name.trim(), {
      onSuccess: (v) => {
        setName('');
        setOpen(v.id);
      },
    });
  };
  const opened = versions.data?.find((v) => v.id === open);
  return (
    <Section title="Versions">
      {versions.isLoading && <Text c="dimmed">Loading versions…</Text>}
      <RecordTable
        rows={versions.data}
        error={versions.error}
        empty={canEdit ? 'No versions yet: create the first draft below.' : 'No versions yet.'}
        testid="schema-versions"
        head={['Version', 'Status', 'Types', 'Published', 'Actions']}
        keyOf={(v) => v.id}
        cells={(v) => (
          <>
            <Table.Td>{v.version}</Table.Td>
            <Table.Td>
              <Badge color={STATUS_COLOUR[v.schema_status] ?? 'gray.7'}>{v.schema_status}</Badge>
            </Table.Td>
            <Table.Td>
              <Text size="sm">{typeSummary(v.type_definitions)}</Text>
            </Table.Td>
            <Table.Td>{when(v.published_at)}</Table.Td>
            <Table.Td>
              <Group gap="xs" wrap="nowrap">
                <Button size="xs" variant="default" aria-label={`${v.schema_status === 'draft' && canEdit ? 'Edit types' : 'Show types'} of ${v.version}`} onClick={() => setOpen(open === v.id ? null : v.id)}>
                  {v.schema_status === 'draft' && canEdit ? 'Edit types' : 'Show types'}
                </Button>
                {canEdit && v.schema_status === 'draft' && (
                  <Button size="xs" aria-label={`Publish ${v.version}`} onClick={() => setAsked({ v, what: 'publish' })}>
                    Publish
                  </Button>
                )}
                {canEdit && v.schema_status === 'archived' && (
                  <Button size="xs" variant="default" aria-label={`Roll back to ${v.version}`} onClick={() => setAsked({ v, what: 'rollback' })}>
                    Roll back to
                  </Button>
                )}
              </Group>
            </Table.Td>
          </>
        )}
      />
      {opened && <Definitions key={opened.id} v={opened} edit={canEdit && opened.schema_status === 'draft'} onDone={() => setOpen(null)} />}
      {canEdit && (
        <form onSubmit={submit}>
          <Group align="end">
            <TextInput label="New version" placeholder="1.1.0" value={name} onChange={(e) => setName(e.currentTarget.value)} required />
            <Button type="submit" loading={create.isPending} disabled={!name.trim()}>
              Create draft
            </Button>
          </Group>
        </form>
      )}
      <ErrorNote error={create.error} />
      <Confirm
        open={!!asked}
        title={asked ? (asked.what === 'publish' ? `Publish ${asked.v.version}?` : `Roll back to ${asked.v.version}?`) : ''}
        action={asked?.what === 'publish' ? 'Publish' : 'Roll back'}
        busy={acting.isPending}
        onClose={() => {
          setAsked(null);
          acting.reset();
        }}
        onConfirm={() => asked && acting.mutate(asked.v.id, { onSuccess: () => setAsked(null) })}
      >
        <Text size="sm">
          {asked?.what === 'publish'
            ? 'It becomes the schema in force; the version in force now is archived.'
            : 'It becomes the schema in force again; the version in force now is archived.'}
        </Text>
        <ErrorNote error={acting.error} />
      </Confirm>
    </Section>
  );
}
