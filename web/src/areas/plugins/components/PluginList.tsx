// The tenant's own plug-ins, newest first, each with its switch, edit and delete.
import { Badge, Button, Group, Switch, Table, Text } from '@mantine/core';
import { useState } from 'react';
import { Confirm } from '@/components/Confirm';
import { ErrorNote } from '@/components/ErrorNote';
import { lastError } from '@/lib/mutations';
import type { PluginView } from '../api';
import { useDeletePlugin, useUpdatePlugin } from '../hooks';

export function PluginList({ plugins, onEdit }: { plugins: PluginView[]; onEdit: (p: PluginView) => void }) {
  const update = useUpdatePlugin();
  const remove = useDeletePlugin();
  const [doomed, setDoomed] = useState<PluginView | null>(null);
  if (!plugins.length) return <Text c="gray.8">No plug-ins of your own yet.</Text>;
  return (
    <>
      <ErrorNote error={lastError(update, remove)} />
      <Table data-testid="plugins">
        <Table.Thead>
          <Table.Tr>
            <Table.Th>Name</Table.Th>
            <Table.Th>Language</Table.Th>
            <Table.Th>Kinds</Table.Th>
            <Table.Th>Secret</Table.Th>
            <Table.Th>Enabled</Table.Th>
            <Table.Th>Actions</Table.Th>
          </Table.Tr>
        </Table.Thead>
        <Table.Tbody>
          {plugins.map((p) => (
            <Table.Tr key={p.id}>
              <Table.Td>{p.name}</Table.Td>
              <Table.Td>
                <Badge variant="filled" color={p.lang === 'wasm' ? 'grape.9' : 'blue.9'}>
                  {p.lang === 'wasm' ? `wasm · ${p.module_size} bytes` : 'lua'}
                </Badge>
              </Table.Td>
              <Table.Td>{(p.supports ?? []).join(', ') || '—'}</Table.Td>
              <Table.Td>{p.secret_configured ? 'configured' : 'not set'}</Table.Td>
              <Table.Td>
                <Switch
                  aria-label={`${p.name} enabled`}
                  checked={p.enabled}
                  onChange={(e) => update.mutate({ id: p.id, body: { enabled: e.currentTarget.checked } })}
                />
              </Table.Td>
              <Table.Td>
                <Group gap="xs">
                  <Button size="xs" variant="default" onClick={() => onEdit(p)} aria-label={`Edit ${p.name}`}>
                    Edit
                  </Button>
                  <Button size="xs" color="red.9" variant="outline" onClick={() => setDoomed(p)} aria-label={`Delete ${p.name}`}>
                    Delete
                  </Button>
                </Group>
              </Table.Td>
            </Table.Tr>
          ))}
        </Table.Tbody>
      </Table>
      <Confirm
        open={!!doomed}
        title="Delete plug-in"
        action="Delete"
        busy={remove.isPending}
        onClose={() => setDoomed(null)}
        onConfirm={() => doomed && remove.mutate(doomed.id, { onSuccess: () => setDoomed(null) })}
      >
        <Text>Delete {doomed?.name}? Enrichment stops using it.</Text>
      </Confirm>
    </>
  );
}
