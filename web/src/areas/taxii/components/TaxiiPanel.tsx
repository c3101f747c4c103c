// The organisation's TAXII 2.1 server: the discovery address to give TAXII
// clients, the collections they find there, and the statuses of the objects
// clients added lately (newest first, more on request).
import { Button, Code, Paper, Stack, Table, Text, Title } from '@mantine/core';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { discoveryAddress, STATUS_PAGE } from '../api';
import { useTaxiiCollections, useTaxiiStatuses } from '../hooks';

export function TaxiiPanel() {
  const [limit, setLimit] = useState(STATUS_PAGE);
  const collections = useTaxiiCollections();
  const statuses = useTaxiiStatuses(limit);
  const rows = statuses.data ?? [];
  return (
    <Paper withBorder p="md">
      <Stack>
        <Title order={2} size="h4">
          TAXII server
        </Title>
        <Text size="sm">
          Discovery address: <Code data-testid="taxii-discovery">{discoveryAddress()}</Code>
        </Text>
        <Text size="sm" c="gray.7">
          Clients read with an API key as Basic credentials (key id and secret) or with a bearer token, and add
          objects with a bearer token (the key exchanged at /api/v1/auth/token/); reads need the scope graph:read,
          adds graph:write.
        </Text>
        <Title order={3} size="h5">
          Collections
        </Title>
        <ErrorNote error={collections.error} />
        <Table data-testid="taxii-collections">
          <Table.Thead>
            <Table.Tr>
              <Table.Th>Id</Table.Th>
              <Table.Th>Title</Table.Th>
              <Table.Th>Access</Table.Th>
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {(collections.data ?? []).map((c) => (
              <Table.Tr key={c.id}>
                <Table.Td>{c.id}</Table.Td>
                <Table.Td>{c.title}</Table.Td>
                <Table.Td>{c.can_write ? 'read and add' : 'read'}</Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
        <Title order={3} size="h5">
          Recent additions
        </Title>
        <ErrorNote error={statuses.error} />
        {statuses.isSuccess && rows.length === 0 && <Text size="sm">No client has added objects yet.</Text>}
        {rows.length > 0 && (
          <Table data-testid="taxii-statuses">
            <Table.Thead>
              <Table.Tr>
                <Table.Th>Received</Table.Th>
                <Table.Th>Objects</Table.Th>
                <Table.Th>Stored</Table.Th>
                <Table.Th>Failed</Table.Th>
                <Table.Th>First failure</Table.Th>
              </Table.Tr>
            </Table.Thead>
            <Table.Tbody>
              {rows.map((s) => (
                <Table.Tr key={s.id}>
                  <Table.Td>{s.request_timestamp}</Table.Td>
                  <Table.Td>{s.total_count}</Table.Td>
                  <Table.Td>{s.success_count}</Table.Td>
                  <Table.Td>{s.failure_count}</Table.Td>
                  <Table.Td>{s.failures?.[0]?.message ?? ''}</Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
        )}
        {rows.length === limit && limit < 100 && (
          <Button variant="default" onClick={() => setLimit(Math.min(100, limit + STATUS_PAGE))} loading={statuses.isFetching}>
            Show more
          </Button>
        )}
      </Stack>
    </Paper>
  );
}
