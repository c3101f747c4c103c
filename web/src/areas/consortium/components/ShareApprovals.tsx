import { Alert, Button, Code, Group, Table, Text } from '@mantine/core';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import type { Approved } from '../api';
import { useDecideShare, useShareApprovals } from '../hooks';
import { when } from '../model';
import { Section } from './Section';
import { ShareUndo } from './ShareUndo';

// The share requests of this consortium that wait on a cluster of the
// caller's organisation.
export function Approvals({ id }: { id: string }) {
  const list = useShareApprovals();
  const [approved, setApproved] = useState<Approved | null>(null);
  const decision = useDecideShare();
  const error = decision.error;
  const mine = (list.data?.requests ?? []).filter((r) => r.consortium_id === id);
  const decide = (requestId: string, approve: boolean) =>
    decision.mutate(
      { id: requestId, approve },
      {
        onSuccess: (a) => {
          if (a) setApproved(a);
        },
      },
    );
  return (
    <Section title="Share approvals">
      {list.data && mine.length === 0 && <Text size="sm">No share waits for your approval.</Text>}
      {mine.length > 0 && (
        <Table striped data-testid="share-approvals">
          <Table.Thead>
            <Table.Tr>
              <Table.Th>Node</Table.Th>
              <Table.Th>Requested by</Table.Th>
              <Table.Th>Expires</Table.Th>
              <Table.Th>Action</Table.Th>
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {mine.map((r) => (
              <Table.Tr key={r.id}>
                <Table.Td>
                  <Code>{r.node_id}</Code>
                </Table.Td>
                <Table.Td>
                  <Code>{r.requester_tenant_id}</Code>
                </Table.Td>
                <Table.Td>{when(r.expires_at)}</Table.Td>
                <Table.Td>
                  <Group gap="xs">
                    <Button size="xs" aria-label={`Approve the share of ${r.node_id}`} onClick={() => decide(r.id, true)}>
                      Approve
                    </Button>
                    <Button size="xs" variant="default" aria-label={`Reject the share of ${r.node_id}`} onClick={() => decide(r.id, false)}>
                      Reject
                    </Button>
                  </Group>
                </Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      )}
      <ErrorNote error={error ?? list.error} />
      {approved?.pending_id && approved.undo_until && <ShareUndo key={approved.pending_id} pendingId={approved.pending_id} undoUntil={approved.undo_until} />}
      {approved?.note && (
        <Alert color="yellow" role="status">
          Approved; {approved.note}
        </Alert>
      )}
    </Section>
  );
}
