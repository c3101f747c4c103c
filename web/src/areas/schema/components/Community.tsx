// The community schemas on offer: adopting one makes a draft version of its
// type definitions (confirmed first).
import { Button, Table, Text } from '@mantine/core';
import { useState } from 'react';
import { Confirm } from '@/components/Confirm';
import { ErrorNote } from '@/components/ErrorNote';
import { RecordTable } from '@/components/RecordTable';
import { Section } from '@/components/Section';
import type { Community as Offered } from '../api';
import { useAdopt, useCommunity } from '../hooks';

export function Community({ canEdit }: { canEdit: boolean }) {
  const list = useCommunity();
  const adopt = useAdopt();
  const [asked, setAsked] = useState<Offered | null>(null);
  return (
    <Section title="Community schemas">
      {list.isLoading && <Text c="dimmed">Loading community schemas…</Text>}
      <RecordTable
        rows={list.data}
        error={list.error}
        empty="No community schema is published yet."
        testid="community-schemas"
        head={['Name', 'Description', ...(canEdit ? ['Actions'] : [])]}
        keyOf={(c) => c.id}
        cells={(c) => (
          <>
            <Table.Td>{c.name}</Table.Td>
            <Table.Td>{c.description}</Table.Td>
            {canEdit && (
              <Table.Td>
                <Button size="xs" variant="default" aria-label={`Adopt ${c.name}`} onClick={() => setAsked(c)}>
                  Adopt
                </Button>
              </Table.Td>
            )}
          </>
        )}
      />
      {adopt.data && (
        <Text role="status" size="sm">
          Adopted as the draft {adopt.data.version}.
        </Text>
      )}
      <Confirm
        open={!!asked}
        title={asked ? `Adopt ${asked.name}?` : ''}
        action="Adopt"
        busy={adopt.isPending}
        onClose={() => setAsked(null)}
        onConfirm={() => asked && adopt.mutate(asked.id, { onSuccess: () => setAsked(null) })}
      >
        <Text size="sm">Its type definitions become a new draft version; the schema in force stays until you publish it.</Text>
        <ErrorNote error={adopt.error} />
      </Confirm>
    </Section>
  );
}
