// The tenant's newest enrichment rows across nodes, filtered by outcome and
// source.
import { Badge, Group, Paper, Select, Table, Text, TextInput, Title } from '@mantine/core';
import Link from 'next/link';
import { useState } from 'react';
import { useEnrichmentLog } from '@/areas/enrichment/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { when } from '@/lib/format';

export function EnrichmentLog() {
  const [status, setStatus] = useState('');
  const [source, setSource] = useState('');
  const log = useEnrichmentLog({ status, source }, true);
  const rows = log.data?.logs ?? [];
  return (
    <Paper withBorder p="md">
      <Title order={2} size="h4" mb="sm">
        Log
      </Title>
      <Group mb="sm">
        <Select
          label="Outcome"
          data={[
            { value: '', label: 'any' },
            { value: 'success', label: 'success' },
            { value: 'error', label: 'error' },
          ]}
          value={status}
          onChange={(v) => setStatus(v ?? '')}
          allowDeselect={false}
        />
        <TextInput label="Source" value={source} onChange={(e) => setSource(e.currentTarget.value.trim())} />
      </Group>
      <ErrorNote error={log.error} />
      {rows.length === 0 ? (
        <Text size="sm" c="gray.7">
          No enrichment yet.
        </Text>
      ) : (
        <Table data-testid="enrichment-log">
          <Table.Thead>
            <Table.Tr>
              <Table.Th>Fetched</Table.Th>
              <Table.Th>Source</Table.Th>
              <Table.Th>Indicator</Table.Th>
              <Table.Th>Outcome</Table.Th>
              <Table.Th>Summary</Table.Th>
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {rows.map((r) => (
              <Table.Tr key={r.id}>
                <Table.Td>{when(r.fetched_at)}</Table.Td>
                <Table.Td>{r.source}</Table.Td>
                <Table.Td>
                  {r.node_id ? <Link href={`/graph/nodes/${r.node_id}/`}>{r.ioc_value ?? r.node_id}</Link> : r.ioc_value}
                </Table.Td>
                <Table.Td>
                  <Badge color={r.status === 'error' ? 'red.9' : 'teal.9'}>{r.status}</Badge>
                </Table.Td>
                <Table.Td>{r.status === 'error' ? r.error_message : r.summary}</Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      )}
    </Paper>
  );
}
