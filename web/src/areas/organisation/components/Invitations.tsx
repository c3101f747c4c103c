// The organisation's invitations still waiting for their invitee, newest
// first; an administrator takes one back (confirmed), and its link then leads
// nowhere.
import { Button, Table, Text } from '@mantine/core';
import { useState } from 'react';
import { Confirm } from '@/components/Confirm';
import { ErrorNote } from '@/components/ErrorNote';
import { RecordTable } from '@/components/RecordTable';
import { Section } from '@/components/Section';
import type { PendingInvitation } from '../api';
import { useInvitations, useRevokeInvitation } from '../hooks';
import { day } from '@/lib/format';


export function Invitations() {
  const list = useInvitations();
  const revoke = useRevokeInvitation();
  const [revoking, setRevoking] = useState<PendingInvitation | null>(null);
  return (
    <Section title="Pending invitations">
      <RecordTable
        rows={list.data}
        error={list.error}
        empty="No invitation is waiting for its invitee."
        testid="invitation-table"
        head={['Invitee', 'Role', 'Invited by', 'Sent', 'Expires', 'Action']}
        keyOf={(i) => i.id}
        cells={(i) => (
          <>
            <Table.Td>{i.invitee_email}</Table.Td>
            <Table.Td>{i.role_template}</Table.Td>
            <Table.Td>{i.invited_by || '—'}</Table.Td>
            <Table.Td>{day(i.created_at)}</Table.Td>
            <Table.Td>{day(i.expires_at)}</Table.Td>
            <Table.Td>
              <Button size="xs" color="red.9" variant="outline" aria-label={`Revoke the invitation of ${i.invitee_email}`} onClick={() => setRevoking(i)}>
                Revoke
              </Button>
            </Table.Td>
          </>
        )}
      />
      <Confirm
        open={!!revoking}
        title={revoking ? `Revoke the invitation of ${revoking.invitee_email}?` : ''}
        action="Revoke"
        busy={revoke.isPending}
        onClose={() => {
          revoke.reset();
          setRevoking(null);
        }}
        onConfirm={() => revoking && revoke.mutate(revoking.id, { onSuccess: () => setRevoking(null) })}
      >
        <Text size="sm">The link sent with it will no longer lead anywhere.</Text>
        <ErrorNote error={revoke.error} />
      </Confirm>
    </Section>
  );
}
