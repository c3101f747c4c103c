// A cluster's signatures: its attached fingerprints with their versions,
// saving a new one from the cluster's members, checking, recomputing,
// detaching, sharing and deleting them, the stored signatures that the
// cluster matches best, and how far its recent members drifted from its
// history.
import { Alert, Badge, Button, Group, NativeSelect, Paper, Stack, Table, Text, TextInput, Title } from '@mantine/core';
import { useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { useConsortia } from '@/areas/consortium/hooks';
import { graphQueries } from '@/areas/graph/api';
import { ErrorNote } from '@/components/ErrorNote';
import { signatures, type RankedMatch, type Signature } from '../api';
import { useClusterSignatures, useDrift, useSignature, useSignatureChange } from '../hooks';

const percent = (v: number) => `${Math.round(v * 100)}%`;

function Versions({ row }: { row: Signature }) {
  const full = useSignature(row.id, true);
  const prev = full.data?.previous_version_id;
  return <Text size="xs">{prev ? `replaces ${prev.slice(0, 8)}` : 'first version'}</Text>;
}

function Row({ row, mayWrite, onNote }: { row: Signature; mayWrite: boolean; onNote: (s: string) => void }) {
  const consortia = useConsortia(mayWrite);
  const [target, setTarget] = useState('');
  const check = useSignatureChange(() => signatures.staleness(row.id));
  const recompute = useSignatureChange(() => signatures.recompute(row.id));
  const detach = useSignatureChange(() => signatures.detach(row.id));
  const remove = useSignatureChange(() => signatures.remove(row.id));
  const share = useSignatureChange((c: string) => signatures.share(row.id, c));
  const unshare = useSignatureChange(() => signatures.unshare(row.id));
  const error = [check, recompute, detach, remove, share, unshare].find((m) => m.error)?.error ?? null;
  const pending = (s: Signature) => {
    if (s.pending_review) onNote('The change waits for the cluster owners\u2019 review.');
  };
  return (
    <Table.Tr>
      <Table.Td>
        <Text fw={500}>{row.name}</Text>
        <Versions row={row} />
      </Table.Td>
      <Table.Td>
        <Text ff="monospace" size="xs">{row.gsig}</Text>
      </Table.Td>
      <Table.Td>{row.node_count}</Table.Td>
      <Table.Td>{row.consortium_name ? <Badge variant="light">shared: {row.consortium_name}</Badge> : '—'}</Table.Td>
      <Table.Td>
        <Stack gap={4}>
          <Group gap={4}>
            <Button size="compact-xs" variant="default" onClick={() => check.mutate(undefined, { onSuccess: (s) => onNote(s.stale ? `${row.name} is stale` : `${row.name} is up to date`) })}>
              Check
            </Button>
            {mayWrite && (
              <>
                <Button size="compact-xs" variant="default" onClick={() => recompute.mutate(undefined, { onSuccess: pending })}>
                  Recompute
                </Button>
                <Button size="compact-xs" variant="default" onClick={() => detach.mutate(undefined, { onSuccess: pending })}>
                  Detach
                </Button>
                <Button size="compact-xs" color="red" variant="filled" onClick={() => window.confirm(`Delete ${row.name}?`) && remove.mutate(undefined)}>
                  Delete
                </Button>
              </>
            )}
          </Group>
          {mayWrite && (
            <Group gap={4}>
              <NativeSelect
                size="xs"
                aria-label={`Consortium for ${row.name}`}
                value={target}
                onChange={(e) => setTarget(e.currentTarget.value)}
                data={[{ value: '', label: 'Choose consortium' }, ...(consortia.data ?? []).map((c) => ({ value: c.id, label: c.name }))]}
              />
              <Button size="compact-xs" variant="default" disabled={!target} onClick={() => share.mutate(target)}>
                Share
              </Button>
              {row.consortium_id && (
                <Button size="compact-xs" variant="subtle" onClick={() => unshare.mutate(undefined)}>
                  Unshare
                </Button>
              )}
            </Group>
          )}
          <ErrorNote error={error} />
        </Stack>
      </Table.Td>
    </Table.Tr>
  );
}

export function SignaturesPanel({ cluster, mayWrite }: { cluster: string; mayWrite: boolean }) {
  const list = useClusterSignatures(cluster, true);
  const around = useQuery(graphQueries.members(cluster));
  const drift = useDrift(cluster, true);
  const [name, setName] = useState('');
  const [note, setNote] = useState('');
  const [matches, setMatches] = useState<RankedMatch[] | null>(null);
  const members = around.data ?? [];
  const nodeIds = [cluster, ...members];
  const create = useSignatureChange(() => signatures.create({ name, node_ids: nodeIds, cluster_id: cluster }));
  const score = useSignatureChange(() => signatures.score(nodeIds));
  const d = drift.data;
  return (
    <Paper withBorder p="md" data-testid="signatures-panel">
      <Stack>
        <Title order={2} size="h4">
          Signatures
        </Title>
        {note && (
          <Alert role="status" color="blue" data-testid="signature-note">
            {note}
          </Alert>
        )}
        {mayWrite && (
          <Group align="end">
            <TextInput label="Signature name" value={name} onChange={(e) => setName(e.currentTarget.value)} w={260} />
            <Button
              disabled={!name || members.length === 0}
              aria-describedby={members.length === 0 || !name ? 'signature-why' : undefined}
              onClick={() =>
                create.mutate(undefined, {
                  onSuccess: (s) => {
                    setName('');
                    setNote(s.pending_review ? 'Saved; the attachment waits for the cluster owners\u2019 review.' : `Saved ${s.name}`);
                  },
                })
              }
            >
              Save signature
            </Button>
          </Group>
        )}
        {mayWrite && around.data && (members.length === 0 || !name) && (
          <Text size="sm" id="signature-why" data-testid="signature-why">
            {members.length === 0
              ? 'A signature is computed from the cluster\u2019s member nodes, and this cluster has none yet: link nodes to it with a \u201cforms\u201d edge first.'
              : 'Name the signature to save it.'}
          </Text>
        )}
        <ErrorNote error={create.error ?? list.error} />
        <Table data-testid="signatures">
          <Table.Thead>
            <Table.Tr>
              <Table.Th>Name</Table.Th>
              <Table.Th>Signature</Table.Th>
              <Table.Th>Nodes</Table.Th>
              <Table.Th>Shared</Table.Th>
              <Table.Th>Actions</Table.Th>
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {(list.data?.signatures ?? []).map((s) => (
              <Row key={s.id} row={s} mayWrite={mayWrite} onNote={setNote} />
            ))}
          </Table.Tbody>
        </Table>
        {list.data && list.data.signatures.length === 0 && <Text size="sm">No signature is attached to this cluster.</Text>}
        <Group>
          <Button variant="default" disabled={members.length === 0} onClick={() => score.mutate(undefined, { onSuccess: (r) => setMatches(r.matches) })}>
            Find matches
          </Button>
        </Group>
        <ErrorNote error={score.error} />
        {matches && (
          <Table data-testid="signature-matches">
            <Table.Thead>
              <Table.Tr>
                <Table.Th>Signature</Table.Th>
                <Table.Th>Best score</Table.Th>
                <Table.Th>Cluster</Table.Th>
                <Table.Th>Owner</Table.Th>
              </Table.Tr>
            </Table.Thead>
            <Table.Tbody>
              {matches.map((m) => (
                <Table.Tr key={m.signature_id}>
                  <Table.Td>{m.name}</Table.Td>
                  <Table.Td>{percent(m.best_score)}</Table.Td>
                  <Table.Td>{m.cluster_name ?? '—'}</Table.Td>
                  <Table.Td>{m.external ? m.owner_org : 'own'}</Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
        )}
        {matches && matches.length === 0 && <Text size="sm">No stored signature to compare with.</Text>}
        <Text size="sm" data-testid="drift">
          {d
            ? d.comparable
              ? `Drift ${percent(d.drift)} over the last ${d.window_days} days (baseline ${d.baseline_nodes} nodes, recent ${d.recent_nodes} nodes)`
              : `Drift: not comparable over the last ${d.window_days} days`
            : 'Drift: …'}
        </Text>
      </Stack>
    </Paper>
  );
}
