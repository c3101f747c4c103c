// One skill run: its status with the live events while it goes, its steps
// and tool calls, the graph writes it staged for confirmation, cancel, and
// for an ingest run the review of its proposed indicators and clusters.
import { Alert, Badge, Button, Checkbox, Code, Group, Stack, Table, Text, Title } from '@mantine/core';
import { useRouter } from 'next/router';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { TERMINAL, type IngestCluster, type IngestIndicator } from '@/areas/ai/api';
import { useCancelRun, useConfirmRun, useRun, useRunEvents } from '@/areas/ai/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { RecordTable } from '@/components/RecordTable';
import { ArrowRightIcon } from '@/components/Icons';

const shown = (v: unknown) => (v == null ? '' : typeof v === 'string' ? v : JSON.stringify(v));

function proposalOf(output: unknown): { indicators: IngestIndicator[]; clusters: IngestCluster[] } {
  const o = (output ?? {}) as { indicators?: IngestIndicator[]; clusters?: IngestCluster[] };
  return { indicators: Array.isArray(o.indicators) ? o.indicators : [], clusters: Array.isArray(o.clusters) ? o.clusters : [] };
}

export default function RunPage() {
  const me = useRequireSession();
  const router = useRouter();
  const id = typeof router.query.id === 'string' ? router.query.id : '';
  const run = useRun(id, !!me && !!id);
  const status = run.data?.run.Status;
  const events = useRunEvents(id, status);
  const cancel = useCancelRun(id);
  const confirm = useConfirmRun(id);
  const [dropped, setDropped] = useState<string[]>([]);
  if (!me) return null;
  if (run.error) return <ErrorNote error={run.error} />;
  const d = run.data;
  if (!d) return null;
  const ingest = d.run.SkillName === 'ingest-osint-blog';
  const proposal = proposalOf(d.run.Output);
  const keep = proposal.indicators.filter((i) => !dropped.includes(i.value));
  const terminal = TERMINAL.includes(d.run.Status);
  return (
    <Stack>
      <Group>
        <Title order={1} size="h2">{d.run.SkillName}</Title>
        <Badge data-testid="run-status" color={d.run.Status === 'done' ? 'teal.9' : 'gray.7'}>
          {d.run.Status}
        </Badge>
        {d.confirmed && <Badge color="indigo.9">confirmed</Badge>}
        {!terminal && (
          <Button size="xs" color="red" loading={cancel.isPending} onClick={() => cancel.mutate(undefined)}>
            Cancel run
          </Button>
        )}
      </Group>
      <ErrorNote error={cancel.error} />
      {d.run.Error && <Alert color="red">{d.run.Error}</Alert>}
      {events.length > 0 && (
        <Text size="sm" data-testid="run-events">
          Live:{' '}
          {events.map((e, i) => (
            <span key={i}>
              {i > 0 && <> <ArrowRightIcon size={12} /> </>}
              {e.kind}
            </span>
          ))}
        </Text>
      )}
      <Title order={2} size="h4">Steps</Title>
      <RecordTable
        rows={d.steps ?? []}
        empty="No step yet."
        testid="run-steps"
        head={['#', 'Model', 'Tokens', 'Latency', 'Error']}
        keyOf={(s) => s.ID}
        cells={(s) => (
          <>
            <Table.Td>{s.Idx}</Table.Td>
            <Table.Td>{s.ResolvedModel}</Table.Td>
            <Table.Td>{s.PromptTokens + s.OutputTokens}</Table.Td>
            <Table.Td>{s.LatencyMS} ms</Table.Td>
            <Table.Td>{s.Error}</Table.Td>
          </>
        )}
      />
      <Title order={2} size="h4">Tool calls</Title>
      <RecordTable
        rows={d.tool_calls ?? []}
        empty="No tool was called."
        testid="run-tool-calls"
        head={['Step', 'Tool', 'Input', 'Result']}
        keyOf={(t) => t.ID}
        cells={(t) => (
          <>
            <Table.Td>{t.StepIdx}</Table.Td>
            <Table.Td>{t.ToolName}</Table.Td>
            <Table.Td>
              <Code>{shown(t.Input)}</Code>
            </Table.Td>
            <Table.Td>{t.Error || shown(t.Output).slice(0, 200)}</Table.Td>
          </>
        )}
      />
      {d.run.Output != null && !ingest && (
        <>
          <Title order={2} size="h4">Answer</Title>
          <Code block data-testid="run-output">
            {shown(d.run.Output)}
          </Code>
        </>
      )}
      {ingest && proposal.indicators.length > 0 && (
        <Stack gap="xs" data-testid="ingest-review">
          <Title order={2} size="h4">Proposed indicators</Title>
          {proposal.indicators.map((i) => (
            <Checkbox
              key={i.value}
              label={`${i.type}: ${i.value}`}
              checked={!dropped.includes(i.value)}
              onChange={(e) =>
                setDropped(e.currentTarget.checked ? dropped.filter((v) => v !== i.value) : [...dropped, i.value])
              }
            />
          ))}
        </Stack>
      )}
      <Title order={2} size="h4">Staged graph writes</Title>
      <RecordTable
        rows={d.pending_writes ?? []}
        empty="Nothing staged."
        testid="pending-writes"
        head={['Kind', 'Type', 'What']}
        keyOf={(w, i) => `${i}`}
        cells={(w) => (
          <>
            <Table.Td>{w.kind}</Table.Td>
            <Table.Td>{w.type_name}</Table.Td>
            <Table.Td>{w.label}</Table.Td>
          </>
        )}
      />
      {!d.confirmed && (d.pending_writes?.length || keep.length > 0) ? (
        <Button
          w="fit-content"
          loading={confirm.isPending}
          onClick={() => confirm.mutate(ingest ? { indicators: keep, clusters: proposal.clusters } : {})}
        >
          Confirm writes
        </Button>
      ) : null}
      <ErrorNote error={confirm.error} />
      {confirm.data && (
        <Alert color="teal" data-testid="confirm-result">
          {(confirm.data.created ?? []).length} nodes and {(confirm.data.edges ?? []).length} edges written,{' '}
          {(confirm.data.skipped ?? []).length} skipped.
        </Alert>
      )}
    </Stack>
  );
}
