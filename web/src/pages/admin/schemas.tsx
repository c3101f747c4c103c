// The community schemas of the installation: every row, local or from the
// catalog, with its published state; publishing and unpublishing (with what
// became of the catalog distribution), creating, editing and deleting rows,
// and seeding the built-in templates. Platform administrators only (the
// server refuses everyone else, and refuses edits of catalog rows).
import { Badge, Button, Code, Group, Modal, Stack, Table, Text, Title } from '@mantine/core';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { distributionText, type CommunitySchema, type SeedResult } from '@/areas/community/api';
import { SchemaForm } from '@/areas/community/components/SchemaForm';
import { useCommunitySchemas, useRemoveCommunitySchema, useSeedCommunity, useSetPublished } from '@/areas/community/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { RecordTable } from '@/components/RecordTable';
import { lastError } from '@/lib/mutations';

function Origin({ s }: { s: CommunitySchema }) {
  return (
    <Stack gap={2}>
      <Text size="sm">{s.origin === 'zell' ? 'Catalog' : 'Local'}</Text>
      {s.catalog_id && (
        <Text size="xs">
          catalog id <Code>{s.catalog_id}</Code>
        </Text>
      )}
      {!!s.catalog_revision && <Text size="xs">revision {s.catalog_revision}</Text>}
    </Stack>
  );
}

const names = (l: string[] | null) => (l?.length ? l.join(', ') : 'none');

export default function CommunitySchemasPage() {
  const me = useRequireSession();
  const list = useCommunitySchemas(!!me);
  const publishing = useSetPublished();
  const seeding = useSeedCommunity();
  const removing = useRemoveCommunitySchema();
  const error = lastError(publishing, seeding, removing);
  // A row is busy while it is published, unpublished or deleted.
  const busyRow = (s: CommunitySchema) =>
    (publishing.isPending && publishing.variables?.row.id === s.id) || (removing.isPending && removing.variables?.id === s.id);
  // The last publish or unpublish answer of each row.
  const [outcome, setOutcome] = useState<Record<string, string>>({});
  const [seeded, setSeeded] = useState<SeedResult | null>(null);
  const [editing, setEditing] = useState<CommunitySchema | null | undefined>(undefined);
  const [deleting, setDeleting] = useState<CommunitySchema | null>(null);

  const setPublished = (s: CommunitySchema, published: boolean) => {
    setOutcome((o) => ({ ...o, [s.id]: '' }));
    publishing.mutateAsync({ row: s, published }).then(
      (d) => setOutcome((o) => ({ ...o, [s.id]: distributionText(d) })),
      () => {},
    );
  };
  const seed = () => seeding.mutate(undefined, { onSuccess: setSeeded });
  const remove = (s: CommunitySchema) => {
    setDeleting(null);
    removing.mutate(s);
  };

  if (!me) return null;
  return (
    <Stack maw={1200}>
      <Title order={1} size="h2">
        Community schemas
      </Title>
      <Text size="sm" c="gray.7">
        Published schemas are offered to every organisation of this installation for adoption. Catalog rows come from
        the community catalog and are kept by the catalog sync.
      </Text>
      <Group>
        <Button onClick={() => setEditing(null)}>New schema</Button>
        <Button variant="default" onClick={() => void seed()} loading={seeding.isPending}>
          Seed built-in templates
        </Button>
      </Group>
      {seeded && (
        <Text size="sm" role="status" data-testid="seed-result">
          Created: {names(seeded.created)}. Skipped: {names(seeded.skipped)}. New rows are unpublished.
        </Text>
      )}
      <ErrorNote error={error} />
      <RecordTable
        rows={list.data}
        error={list.error}
        empty="No community schemas yet."
        testid="community-schemas"
        head={['Name', 'Origin', 'Published', 'Actions']}
        keyOf={(s) => s.id}
        cells={(s) => (
          <>
            <Table.Td maw={520}>
              <Text size="sm" fw={600}>
                {s.name}
              </Text>
              {s.description && <Text size="xs">{s.description}</Text>}
            </Table.Td>
            <Table.Td>
              <Origin s={s} />
            </Table.Td>
            <Table.Td miw={140}>
              {/* Dark shades: white text on them keeps a readable contrast. */}
              {s.published ? <Badge color="teal.9">Published</Badge> : <Badge color="gray.7">Unpublished</Badge>}
              {outcome[s.id] && (
                <Text size="xs" role="status" data-testid="distribution" data-schema={s.name}>
                  {outcome[s.id]}
                </Text>
              )}
            </Table.Td>
            <Table.Td>
              <Group gap="xs" wrap="nowrap">
                <Button
                  size="xs"
                  variant="default"
                  loading={busyRow(s)}
                  onClick={() => void setPublished(s, !s.published)}
                  aria-label={`${s.published ? 'Unpublish' : 'Publish'} ${s.name}`}
                >
                  {s.published ? 'Unpublish' : 'Publish'}
                </Button>
                <Button size="xs" variant="default" onClick={() => setEditing(s)} aria-label={`Edit ${s.name}`}>
                  Edit
                </Button>
                <Button size="xs" variant="default" color="red.9" onClick={() => setDeleting(s)} aria-label={`Delete ${s.name}`}>
                  Delete
                </Button>
              </Group>
            </Table.Td>
          </>
        )}
      />
      {editing !== undefined && <SchemaForm key={editing?.id ?? 'new'} row={editing} onClose={() => setEditing(undefined)} />}
      <Modal opened={deleting !== null} onClose={() => setDeleting(null)} title="Delete the schema?">
        <Stack>
          <Text size="sm">
            {deleting?.name} is removed from this installation.
          </Text>
          <Button color="red.9" onClick={() => deleting && void remove(deleting)}>
            Yes, delete
          </Button>
        </Stack>
      </Modal>
    </Stack>
  );
}
