// A cluster's governance as the ownership route answers it, shown as fields,
// and merging the cluster into another picked by search (confirmed; the
// cluster's node is read again afterwards).
import { Badge, Button, Group, Stack, Table, Text, Title } from '@mantine/core';
import { useState } from 'react';
import { Confirm } from '@/components/Confirm';
import { ErrorNote } from '@/components/ErrorNote';
import { useMergeCluster, useOwnership } from '../hooks';
import { NodePicker } from './NodePicker';

interface Owner {
  id?: string;
  email?: string;
  username?: string;
  name?: string;
}
interface Ownership {
  mode?: string;
  enforced?: boolean;
  owner_group?: Owner | null;
  owner_users?: Owner[];
}

const MODE: Record<string, string> = { open: 'Open', 'members-only': 'Members only', 'review-required': 'Review required' };

export function Governance({ id, mayWrite }: { id: string; mayWrite: boolean }) {
  const own = useOwnership(id);
  const [target, setTarget] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const merge = useMergeCluster(id);
  const [done, setDone] = useState('');
  const o = own.data as Ownership | undefined;
  const users = o?.owner_users ?? [];
  return (
    <Stack mt="md" gap="xs">
      <Title order={3} size="h5">
        Cluster governance
      </Title>
      {o && (
        <Table data-testid="governance" withRowBorders={false} maw={560}>
          <Table.Tbody>
            <Table.Tr>
              <Table.Th scope="row">Mode</Table.Th>
              <Table.Td>{MODE[o.mode ?? ''] ?? o.mode}</Table.Td>
            </Table.Tr>
            <Table.Tr>
              <Table.Th scope="row">Ownership enforced</Table.Th>
              <Table.Td>
                <Badge color={o.enforced ? 'teal.9' : 'gray.7'}>{o.enforced ? 'yes' : 'no'}</Badge>
              </Table.Td>
            </Table.Tr>
            <Table.Tr>
              <Table.Th scope="row">Owner group</Table.Th>
              <Table.Td>{o.owner_group?.name ?? 'none'}</Table.Td>
            </Table.Tr>
            <Table.Tr>
              <Table.Th scope="row">Owners</Table.Th>
              <Table.Td>{users.length ? users.map((u) => u.email ?? u.username ?? u.id).join(', ') : 'none'}</Table.Td>
            </Table.Tr>
          </Table.Tbody>
        </Table>
      )}
      <ErrorNote error={own.error} />
      {mayWrite && (
        <Group align="end">
          <NodePicker label="Merge into cluster" type="cluster" value={target} onChange={setTarget} exclude={id} />
          <Button variant="default" disabled={!target} onClick={() => setAsking(true)}>
            Merge
          </Button>
        </Group>
      )}
      {done && <Text role="status">{done}</Text>}
      <Confirm
        open={asking}
        title="Merge this cluster?"
        action="Merge"
        busy={merge.isPending}
        onClose={() => setAsking(false)}
        onConfirm={() =>
          target &&
          merge.mutate(target, {
            onSuccess: () => {
              setAsking(false);
              setDone('merged');
            },
          })
        }
      >
        <Text size="sm">Its members and relationships move to the chosen cluster.</Text>
        <ErrorNote error={merge.error} />
      </Confirm>
    </Stack>
  );
}
