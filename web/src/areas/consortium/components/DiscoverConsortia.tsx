// The public consortia of this installation and of the broker's directory,
// with joining for the local ones: an open consortium admits at once, a
// public one records a request for its owner.
import { Anchor, Badge, Button, Stack, Table, Text, Title } from '@mantine/core';
import { useState } from 'react';
import { RecordTable } from '@/components/RecordTable';
import { useDiscover, useJoin } from '../hooks';
import { pending } from '../model';
import { VisibilityBadge } from './VisibilityBadge';

// The directory's address of another installation, as a link only when it is
// a web address (the broker's rows come from outside).
function webAddress(u: string | undefined): boolean {
  return !!u && /^https?:\/\//i.test(u);
}

export function DiscoverConsortia({ memberOf }: { memberOf: Set<string> }) {
  const list = useDiscover();
  const joining = useJoin();
  const [asked, setAsked] = useState<Set<string>>(new Set());
  const join = (id: string) =>
    joining.mutateAsync(id).then(
      (m) => {
        if (pending(m)) setAsked((a) => new Set([...a, id]));
      },
      () => {},
    );
  return (
    <Stack data-testid="discover">
      <Title order={2} size="h4">
        Public consortia
      </Title>
      <RecordTable
        rows={list.data}
        error={list.error ?? joining.error}
        empty="No public consortium is listed."
        testid="discover-table"
        head={['Consortium', 'Visibility', 'Owner', 'Members', 'Join']}
        keyOf={(r) => r.id}
        cells={(r) => (
          <>
            <Table.Td>
              <Text size="sm">{r.name}</Text>
              {r.description && (
                <Text size="xs" c="dimmed">
                  {r.description}
                </Text>
              )}
            </Table.Td>
            <Table.Td>
              <VisibilityBadge v={r.visibility} />
            </Table.Td>
            <Table.Td>{r.owner_tenant || '—'}</Table.Td>
            <Table.Td>{r.active_members}</Table.Td>
            <Table.Td>
              {r.origin === 'federated' ? (
                <Stack gap={2}>
                  <Badge variant="light" color="gray">
                    other installation
                  </Badge>
                  {webAddress(r.origin_public_url) && (
                    <Anchor href={r.origin_public_url} size="xs" target="_blank" rel="noreferrer noopener">
                      {r.origin_public_url}
                    </Anchor>
                  )}
                </Stack>
              ) : memberOf.has(r.id) ? (
                <Text size="sm">member</Text>
              ) : asked.has(r.id) ? (
                <Text size="sm" role="status">
                  request sent
                </Text>
              ) : (
                <Button size="xs" loading={joining.isPending && joining.variables === r.id} onClick={() => join(r.id)} aria-label={`Join ${r.name}`}>
                  {r.visibility === 'public_auto_join' ? 'Join' : 'Ask to join'}
                </Button>
              )}
            </Table.Td>
          </>
        )}
      />
    </Stack>
  );
}
