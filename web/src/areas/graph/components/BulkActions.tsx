// The actions on the nodes selected in a list (or every node its filters
// match): change their TLP, add them to a cluster, share them into a
// consortium, archive them. Confirmed with the number of nodes, shown in
// progress while it runs, and summed up afterwards with what failed and the
// server's reason for each.
import { Anchor, Button, Group, List, Paper, Progress, Select, Stack, Text } from '@mantine/core';
import Link from 'next/link';
import { useState } from 'react';
import { ConsortiumPicker } from '@/areas/consortium/components/ConsortiumPicker';
import { Confirm } from '@/components/Confirm';
import { ErrorNote } from '@/components/ErrorNote';
import { TLP_LEVELS } from '@/lib/graph';
import { byReason, targetCount, type BulkAction, type BulkOutcome, type BulkProgress, type BulkTarget } from '../bulk';
import { useBulkAction } from '../hooks';
import { NodePicker } from './NodePicker';

type Kind = BulkAction['kind'];
const KINDS: { value: Kind; label: string }[] = [
  { value: 'tlp', label: 'Change TLP' },
  { value: 'cluster', label: 'Add to cluster' },
  { value: 'share', label: 'Share into consortium' },
  { value: 'archive', label: 'Archive' },
];

// Ids of failed nodes shown under each reason; the rest are counted.
const SHOWN_IDS = 20;

const nodes = (n: number) => `${n.toLocaleString('en')} node${n === 1 ? '' : 's'}`;

function confirmText(a: BulkAction, n: number, names: { cluster?: string; consortium?: string }): { title: string; action: string; body: string } {
  switch (a.kind) {
    case 'tlp':
      return { title: `Change the TLP of ${nodes(n)}?`, action: `Set TLP ${a.tlp}`, body: `Each of the ${nodes(n)} is marked TLP ${a.tlp}.` };
    case 'cluster':
      return { title: `Add ${nodes(n)} to a cluster?`, action: 'Add to cluster', body: `Each of the ${nodes(n)} forms the cluster ${names.cluster ?? ''}.` };
    case 'share':
      return {
        title: `Share ${nodes(n)} into a consortium?`,
        action: 'Share',
        body: `Each of the ${nodes(n)} goes to every other member of ${names.consortium ?? 'the consortium'} after a short window in which it can be undone; a node in another organisation's cluster waits for its owner's approval.`,
      };
    case 'archive':
      return { title: `Archive ${nodes(n)}?`, action: `Archive ${nodes(n)}`, body: `The ${nodes(n)} leave the lists; each stays readable on its own page.` };
  }
}

function Summary({ outcome, kind, titles }: { outcome: BulkOutcome; kind: Kind; titles?: Map<string, string> }) {
  const failed = outcome.failures.length;
  const waiting = kind === 'share' ? 'wait for a cluster owner\u2019s approval' : 'wait for a cluster owner\u2019s review';
  return (
    <Stack gap={4} data-testid="bulk-summary">
      <Text size="sm" fw={600}>
        {outcome.changed.toLocaleString('en')} of {nodes(outcome.total)} done
        {outcome.waiting > 0 ? `; ${outcome.waiting.toLocaleString('en')} ${waiting}` : ''}
        {failed > 0 ? `; ${failed.toLocaleString('en')} failed:` : '.'}
      </Text>
      {failed > 0 && (
        <List size="sm" data-testid="bulk-failures">
          {byReason(outcome.failures).map((g) => (
            <List.Item key={g.error}>
              <Text span size="sm" fw={600} data-reason>
                {g.error}
              </Text>{' '}
              ({nodes(g.ids.length)}):{' '}
              {g.ids.slice(0, SHOWN_IDS).map((id, i) => (
                <span key={id}>
                  {i > 0 && ', '}
                  <Anchor component={Link} href={`/graph/nodes/${id}/`} size="sm">
                    {titles?.get(id) ?? id.slice(0, 8)}
                  </Anchor>
                </span>
              ))}
              {g.ids.length > SHOWN_IDS && ` and ${(g.ids.length - SHOWN_IDS).toLocaleString('en')} more`}
            </List.Item>
          ))}
        </List>
      )}
    </Stack>
  );
}

// `target` is null while nothing is selected; `onDone` runs once an action
// has ended (the caller clears its selection); `after`: what the summary adds
// about the rows shown.
export function BulkActions(p: { target: BulkTarget | null; titles?: Map<string, string>; onDone?: () => void; after?: string }) {
  const [kind, setKind] = useState<Kind | null>(null);
  const [tlp, setTlp] = useState<string | null>(null);
  const [cluster, setCluster] = useState<string | null>(null);
  const [clusterName, setClusterName] = useState('');
  const [consortium, setConsortium] = useState<string | null>(null);
  const [consortiumName, setConsortiumName] = useState('');
  const [asking, setAsking] = useState(false);
  const [progress, setProgress] = useState<BulkProgress | null>(null);
  const [last, setLast] = useState<{ outcome: BulkOutcome; kind: Kind } | null>(null);
  const bulk = useBulkAction();

  const action: BulkAction | null =
    kind === 'tlp' && tlp ? { kind, tlp }
    : kind === 'cluster' && cluster ? { kind, cluster }
    : kind === 'share' && consortium ? { kind, consortium }
    : kind === 'archive' ? { kind }
    : null;
  const count = p.target ? targetCount(p.target) : 0;
  const running = bulk.isPending;
  const text = action && confirmText(action, count, { cluster: clusterName, consortium: consortiumName });

  const start = () => {
    if (!action || !p.target) return;
    setAsking(false);
    setLast(null);
    setProgress(null);
    bulk.mutate(
      { target: p.target, action, onProgress: setProgress },
      {
        onSuccess: (outcome) => {
          setLast({ outcome, kind: action.kind });
          p.onDone?.();
        },
      },
    );
  };

  // Nothing to act on and nothing to tell: the list alone. An action's summary
  // stays after it, also when the list it changed is empty now.
  if (!p.target && !running && !last) return null;
  return (
    <Paper withBorder p="sm" mb="xs" data-testid="bulk-actions">
      <Stack gap="xs">
        <Group align="end">
          <Text size="sm" fw={600} data-testid="bulk-count" mb={6}>
            {count > 0 ? `${nodes(count)} selected` : 'No node selected'}
          </Text>
          <Select label="Bulk action" placeholder="choose" data={KINDS} value={kind} onChange={(v) => setKind(v as Kind | null)} clearable w={210} disabled={running} />
          {kind === 'tlp' && <Select label="New TLP" data={[...TLP_LEVELS]} value={tlp} onChange={setTlp} w={140} disabled={running} />}
          {kind === 'cluster' && (
            <NodePicker
              label="Cluster"
              type="cluster"
              value={cluster}
              onChange={(id, title) => {
                setCluster(id);
                setClusterName(title ?? '');
              }}
            />
          )}
          {kind === 'share' && (
            <ConsortiumPicker
              label="Consortium"
              value={consortium}
              onChange={(id, name) => {
                setConsortium(id);
                setConsortiumName(name ?? '');
              }}
            />
          )}
          <Button onClick={() => setAsking(true)} disabled={!action || count === 0 || running} loading={running}>
            Apply
          </Button>
        </Group>
        {running && progress && (
          <Stack gap={2}>
            <Progress value={progress.total ? (100 * progress.done) / progress.total : 0} aria-label="Bulk action progress" />
            <Text size="sm" role="status" data-testid="bulk-progress">
              {progress.phase === 'reading'
                ? `Finding the matching nodes: ${progress.done.toLocaleString('en')} of ${progress.total.toLocaleString('en')}`
                : `${progress.done.toLocaleString('en')} of ${nodes(progress.total)} done`}
            </Text>
          </Stack>
        )}
        <ErrorNote error={bulk.error} />
        {last && <Summary outcome={last.outcome} kind={last.kind} titles={p.titles} />}
        {last && p.after && <Text size="sm">{p.after}</Text>}
      </Stack>
      {text && (
        <Confirm open={asking} title={text.title} action={text.action} busy={false} onClose={() => setAsking(false)} onConfirm={start}>
          <Text size="sm">{text.body}</Text>
        </Confirm>
      )}
    </Paper>
  );
}
