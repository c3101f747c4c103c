// The graph schemas published into a consortium: the list, publishing one of
// the organisation's active schema versions, and importing a published one
// as a new version of the organisation's own schema. Graph administrators
// publish and import; the server refuses everyone else.
import { Button, Group, Select, Stack, Table, Text } from '@mantine/core';
import { useState } from 'react';
import { useSchemaVersions } from '@/areas/graph/hooks';
import { RecordTable } from '@/components/RecordTable';
import { lastError } from '@/lib/mutations';
import type { ConsortiumSchema } from '@/lib/types';
import { useConsortiumSchemas, useImportSchema, usePublishSchema } from '../hooks';
import { when } from '../model';

function schemaName(s: ConsortiumSchema): string {
  return s.schema_name || s.edges?.schema_version?.version || s.id.slice(0, 8);
}

function publisher(s: ConsortiumSchema): string {
  return s.origin_tenant_name || s.edges?.org?.name || '';
}

export function ConsortiumSchemas({ id }: { id: string }) {
  const list = useConsortiumSchemas(id);
  const versions = useSchemaVersions();
  const [pick, setPick] = useState<string | null>(null);
  const [imported, setImported] = useState('');
  const publishing = usePublishSchema(id);
  const importing = useImportSchema(id);
  const error = lastError(publishing, importing);
  const active = (versions.data ?? []).filter((v) => v.schema_status === 'active');
  const publish = () => {
    if (pick) publishing.mutate(pick, { onSuccess: () => setPick(null) });
  };
  const importOne = (s: ConsortiumSchema) => importing.mutate(s.id, { onSuccess: (v) => setImported(v.version) });
  return (
    <Stack gap="xs">
      <RecordTable
        rows={list.data}
        error={list.error ?? error}
        empty="No graph schema is published here yet."
        testid="consortium-schemas"
        head={['Schema', 'Published by', 'Origin', 'Published', 'Import']}
        keyOf={(s) => s.id}
        cells={(s) => (
          <>
            <Table.Td>{schemaName(s)}</Table.Td>
            <Table.Td>{publisher(s)}</Table.Td>
            <Table.Td>{s.origin}</Table.Td>
            <Table.Td>{when(s.published_at)}</Table.Td>
            <Table.Td>
              <Button size="xs" variant="default" loading={importing.isPending && importing.variables === s.id} onClick={() => importOne(s)}>
                Import as a new version
              </Button>
            </Table.Td>
          </>
        )}
      />
      {imported && (
        <Text size="sm" role="status" data-testid="schema-imported">
          Imported as version {imported} (a draft of your graph schema).
        </Text>
      )}
      <Group align="end">
        <Select
          label="Active schema version to publish"
          placeholder={active.length ? 'pick a version' : 'no active version'}
          data={active.map((v) => ({ value: v.id, label: v.version }))}
          value={pick}
          onChange={setPick}
          w={280}
        />
        <Button variant="default" onClick={publish} loading={publishing.isPending} disabled={!pick}>
          Publish to consortium
        </Button>
      </Group>
    </Stack>
  );
}
