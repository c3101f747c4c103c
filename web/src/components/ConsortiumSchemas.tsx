// The graph schemas published into a consortium: the list, publishing one of
// the organisation's active schema versions, and importing a published one
// as a new version of the organisation's own schema. Graph administrators
// publish and import; the server refuses everyone else.
import { Button, Group, Select, Stack, Table, Text } from '@mantine/core';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { RecordTable } from '@/components/RecordTable';
import { useRowAction } from '@/components/JoinRequests';
import { consortia, when } from '@/lib/consortium';
import { api } from '@/lib/api';
import type { ConsortiumSchema, SchemaVersion } from '@/lib/types';

function schemaName(s: ConsortiumSchema): string {
  return s.schema_name || s.edges?.schema_version?.version || s.id.slice(0, 8);
}

function publisher(s: ConsortiumSchema): string {
  return s.origin_tenant_name || s.edges?.org?.name || '';
}

export function ConsortiumSchemas({ id }: { id: string }) {
  const qc = useQueryClient();
  const list = useQuery({ queryKey: ['consortium-schemas', id], queryFn: () => consortia.schemas(id) });
  const versions = useQuery({ queryKey: ['schema-versions'], queryFn: () => api.get<SchemaVersion[]>('/graph/schema/versions') });
  const [pick, setPick] = useState<string | null>(null);
  const [imported, setImported] = useState('');
  const { run, error, busy } = useRowAction();
  const active = (versions.data ?? []).filter((v) => v.schema_status === 'active');
  const reload = () => qc.invalidateQueries({ queryKey: ['consortium-schemas', id] });
  const publish = () =>
    run('publish', async () => {
      if (pick) await consortia.publishSchema(id, pick);
      setPick(null);
    }, reload);
  const importOne = (s: ConsortiumSchema) =>
    run(s.id, async () => {
      const v = await consortia.importSchema(id, s.id);
      setImported(v.version);
      await qc.invalidateQueries({ queryKey: ['schema-versions'] });
    });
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
              <Button size="xs" variant="default" loading={busy === s.id} onClick={() => importOne(s)}>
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
        <Button variant="default" onClick={publish} loading={busy === 'publish'} disabled={!pick}>
          Publish to consortium
        </Button>
      </Group>
    </Stack>
  );
}
