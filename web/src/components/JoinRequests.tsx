// For a consortium's owner: its visibility, and the requests to join that
// wait for approval.
import { Button, Group, SegmentedControl, Stack, Table, Text } from '@mantine/core';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { RecordTable } from '@/components/RecordTable';
import { VISIBILITIES, consortia, tenantName, when } from '@/lib/consortium';
import type { Consortium, Visibility } from '@/lib/types';

// A change started from a row of a list: which row is busy, and the failure
// of the last change.
export function useRowAction() {
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState('');
  async function run(row: string, f: () => Promise<void>, then?: () => Promise<void>): Promise<void> {
    setError(null);
    setBusy(row);
    try {
      await f();
    } catch (e) {
      setError(e);
    } finally {
      setBusy('');
      await then?.();
    }
  }
  return { run, error, busy };
}

export function VisibilityControl({ c, admin }: { c: Consortium; admin: boolean }) {
  const qc = useQueryClient();
  const [v, setV] = useState<Visibility>(c.visibility);
  const { run, error, busy } = useRowAction();
  // The public kinds are for platform administrators; the server decides.
  const offered = VISIBILITIES.filter((x) => admin || x.value === 'private' || x.value === c.visibility);
  const save = () =>
    run(c.id, async () => {
      await consortia.setVisibility(c.id, v);
      await qc.invalidateQueries({ queryKey: ['consortium', c.id] });
    });
  return (
    <Stack gap="xs" data-testid="visibility-control">
      <Group align="end">
        <SegmentedControl data={offered.map((x) => ({ value: x.value, label: x.label }))} value={v} onChange={(x) => setV(x as Visibility)} />
        <Button variant="default" onClick={save} loading={busy !== ''} disabled={v === c.visibility}>
          Save visibility
        </Button>
      </Group>
      <Text size="xs" c="dimmed">
        {VISIBILITIES.find((x) => x.value === v)?.note}
      </Text>
      <ErrorNote error={error} />
    </Stack>
  );
}

export function JoinRequests({ id }: { id: string }) {
  const qc = useQueryClient();
  const list = useQuery({ queryKey: ['consortium-join-requests', id], queryFn: () => consortia.joinRequests(id) });
  const { run, error, busy } = useRowAction();
  const approve = (mid: string) =>
    run(
      mid,
      async () => {
        await consortia.approveJoin(id, mid);
      },
      async () => {
        await qc.invalidateQueries({ queryKey: ['consortium-join-requests', id] });
        await qc.invalidateQueries({ queryKey: ['consortium', id] });
      },
    );
  return (
    <Stack gap="xs">
      <RecordTable
        rows={list.data}
        error={list.error ?? error}
        empty="No request to join is waiting."
        testid="join-request-table"
        head={['Organisation', 'Asked', 'Action']}
        keyOf={(m) => m.id}
        cells={(m) => (
          <>
            <Table.Td>{tenantName(m.edges?.tenant)}</Table.Td>
            <Table.Td>{when(m.created_at)}</Table.Td>
            <Table.Td>
              <Button size="xs" loading={busy === m.id} onClick={() => approve(m.id)} aria-label={`Approve ${tenantName(m.edges?.tenant)}`}>
                Approve
              </Button>
            </Table.Td>
          </>
        )}
      />
    </Stack>
  );
}
