// For a consortium's owner: its visibility, and the requests to join that
// wait for approval.
import { Button, Group, SegmentedControl, Stack, Table, Text } from '@mantine/core';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { RecordTable } from '@/components/RecordTable';
import type { Consortium, Visibility } from '@/lib/types';
import { useApproveJoin, useJoinRequests, useSetVisibility } from '../hooks';
import { VISIBILITIES, tenantName, when } from '../model';

export function VisibilityControl({ c, admin }: { c: Consortium; admin: boolean }) {
  const [v, setV] = useState<Visibility>(c.visibility);
  const setVisibility = useSetVisibility(c.id);
  // The public kinds are for platform administrators; the server decides.
  const offered = VISIBILITIES.filter((x) => admin || x.value === 'private' || x.value === c.visibility);
  const save = () => setVisibility.mutate(v);
  return (
    <Stack gap="xs" data-testid="visibility-control">
      <Group align="end">
        <SegmentedControl data={offered.map((x) => ({ value: x.value, label: x.label }))} value={v} onChange={(x) => setV(x as Visibility)} />
        <Button variant="default" onClick={save} loading={setVisibility.isPending} disabled={v === c.visibility}>
          Save visibility
        </Button>
      </Group>
      <Text size="xs" c="dimmed">
        {VISIBILITIES.find((x) => x.value === v)?.note}
      </Text>
      <ErrorNote error={setVisibility.error} />
    </Stack>
  );
}

export function JoinRequests({ id }: { id: string }) {
  const list = useJoinRequests(id);
  const approveJoin = useApproveJoin(id);
  const approve = (mid: string) => approveJoin.mutate(mid);
  return (
    <Stack gap="xs">
      <RecordTable
        rows={list.data}
        error={list.error ?? approveJoin.error}
        empty="No request to join is waiting."
        testid="join-request-table"
        head={['Organisation', 'Asked', 'Action']}
        keyOf={(m) => m.id}
        cells={(m) => (
          <>
            <Table.Td>{tenantName(m.edges?.tenant)}</Table.Td>
            <Table.Td>{when(m.created_at)}</Table.Td>
            <Table.Td>
              <Button size="xs" loading={approveJoin.isPending && approveJoin.variables === m.id} onClick={() => approve(m.id)} aria-label={`Approve ${tenantName(m.edges?.tenant)}`}>
                Approve
              </Button>
            </Table.Td>
          </>
        )}
      />
    </Stack>
  );
}
