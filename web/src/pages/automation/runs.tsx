// The caller's tracked automation runs (an organisation administrator's: all
// of the organisation), newest first, with their progress, refreshed while
// one is in flight; finished runs can be dismissed one by one or all at once.
import { Badge, Button, Group, Loader, Stack, Table, Text, Title } from '@mantine/core';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { AutomationRun, inFlight, RUNS_LIMIT } from '@/areas/automation/api';
import { useAutomationRuns, useDismissAllRuns, useDismissRun } from '@/areas/automation/hooks';
import { Confirm } from '@/components/Confirm';
import { ErrorNote } from '@/components/ErrorNote';
import { RecordTable } from '@/components/RecordTable';
import { Section } from '@/components/Section';
import { lastError } from '@/lib/mutations';
import { when } from '@/lib/format';

const COLORS: Record<AutomationRun['status'], string> = {
  queued: 'gray.7',
  running: 'blue.9',
  succeeded: 'teal.9',
  failed: 'red.9',
};

function Runs() {
  const runs = useAutomationRuns();
  const dismiss = useDismissRun();
  const dismissAll = useDismissAllRuns();
  const [confirmAll, setConfirmAll] = useState(false);
  const rows = runs.data;
  const finished = rows?.filter((r) => !inFlight(r)).length ?? 0;
  return (
    <Section title="Runs">
      <Group justify="space-between">
        <Text size="sm" c="dimmed">
          The {RUNS_LIMIT} newest runs not dismissed.{rows?.some(inFlight) ? ' Refreshing while runs are in flight.' : ''}
        </Text>
        <Button size="xs" variant="default" disabled={finished === 0} onClick={() => setConfirmAll(true)}>
          Dismiss all finished
        </Button>
      </Group>
      {runs.isLoading && <Loader size="sm" aria-label="Loading runs" />}
      <RecordTable
        rows={rows}
        error={runs.error}
        empty="No automation runs. Start one from the query page with an automation statement."
        testid="automation-runs"
        head={['Started', 'Action', 'Status', 'Progress', 'Error', '']}
        keyOf={(r) => r.id}
        cells={(r) => (
          <>
            <Table.Td>{when(r.created_at)}</Table.Td>
            <Table.Td>
              <Text size="sm">{r.label}</Text>
              {r.args?.length ? (
                <Text size="xs" c="dimmed">
                  {r.args.join(', ')}
                </Text>
              ) : null}
            </Table.Td>
            <Table.Td>
              <Badge color={COLORS[r.status]} data-testid={`status-${r.id}`}>
                {r.status}
              </Badge>
            </Table.Td>
            <Table.Td data-testid={`progress-${r.id}`}>
              {r.completed_nodes} done, {r.failed_nodes} failed of {r.total_nodes}
            </Table.Td>
            <Table.Td>
              <Text size="sm" c={r.error_message ? 'red.9' : undefined}>
                {r.error_message ?? ''}
              </Text>
            </Table.Td>
            <Table.Td>
              <Button
                size="xs"
                variant="default"
                disabled={inFlight(r)}
                onClick={() => dismiss.mutate(r.id)}
                aria-label={`Dismiss run ${r.label} of ${when(r.created_at)}`}
              >
                Dismiss
              </Button>
            </Table.Td>
          </>
        )}
      />
      <ErrorNote error={lastError(dismiss, dismissAll)} />
      <Confirm
        open={confirmAll}
        title="Dismiss every finished run?"
        action="Yes, dismiss them"
        busy={dismissAll.isPending}
        onClose={() => setConfirmAll(false)}
        onConfirm={() => dismissAll.mutate(undefined, { onSuccess: () => setConfirmAll(false) })}
      >
        <Text size="sm">Runs still queued or running stay in the list.</Text>
      </Confirm>
    </Section>
  );
}

export default function AutomationRunsPage() {
  const me = useRequireSession();
  if (!me) return me === undefined ? <Loader aria-label="Loading" /> : null;
  return (
    <Stack maw={1100}>
      <Title order={1} size="h2">
        Automation runs
      </Title>
      <Runs />
    </Stack>
  );
}
