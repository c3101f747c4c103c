// The consortium's members; its owner removes the others.
import { Button, Table, Text } from '@mantine/core';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import type { Consortium, ConsortiumMembership } from '@/lib/types';
import { useRemoveMember } from '../hooks';
import { members, tenantName, when } from '../model';
import { Confirm, Section } from './Section';

export function Members({ c, owner }: { c: Consortium; owner: boolean }) {
  const remove = useRemoveMember(c.id);
  const [removing, setRemoving] = useState<ConsortiumMembership | null>(null);
  return (
    <Section title="Members">
      <Table striped data-testid="member-table">
        <Table.Thead>
          <Table.Tr>
            <Table.Th>Organisation</Table.Th>
            <Table.Th>Role</Table.Th>
            <Table.Th>Joined</Table.Th>
            {owner && <Table.Th>Action</Table.Th>}
          </Table.Tr>
        </Table.Thead>
        <Table.Tbody>
          {members(c).map((m) => (
            <Table.Tr key={m.id}>
              <Table.Td>{tenantName(m.edges?.tenant)}</Table.Td>
              <Table.Td>{m.role}</Table.Td>
              <Table.Td>{when(m.joined_at)}</Table.Td>
              {owner && (
                <Table.Td>
                  {m.role !== 'owner' && (
                    <Button size="xs" variant="default" onClick={() => setRemoving(m)} aria-label={`Remove ${tenantName(m.edges?.tenant)}`}>
                      Remove
                    </Button>
                  )}
                </Table.Td>
              )}
            </Table.Tr>
          ))}
        </Table.Tbody>
      </Table>
      <ErrorNote error={remove.error} />
      <Confirm
        open={!!removing}
        title="Remove this member?"
        action="Remove member"
        busy={remove.isPending}
        onClose={() => setRemoving(null)}
        onConfirm={() => {
          const m = removing;
          setRemoving(null);
          if (m) remove.mutate(m.id);
        }}
      >
        <Text>
          {tenantName(removing?.edges?.tenant)} loses its membership of {c.name}. What it shared stays in the consortium.
        </Text>
      </Confirm>
    </Section>
  );
}
