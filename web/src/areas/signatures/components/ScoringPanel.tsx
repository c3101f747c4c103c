// The tenant's signature scoring: its settings (organisation administrators)
// and how the background scoring stands, with a run started at once.
import { Button, Checkbox, Group, NumberInput, Paper, Stack, Switch, Table, Text, Title } from '@mantine/core';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { LENSES, type ScoringConfig } from '../api';
import { useRunScoring, useScoringConfig, useScoringStatus, useUpdateScoringConfig } from '../hooks';
import { when } from '@/lib/format';

function Settings({ config }: { config: ScoringConfig }) {
  const update = useUpdateScoringConfig();
  const [interval, setInterval] = useState<number | string>(config.interval_minutes);
  const [minScore, setMinScore] = useState<number | string>(config.min_score);
  const [cap, setCap] = useState<number | string>(config.max_clusters_per_run);
  const [windowDays, setWindowDays] = useState<number | string>(config.drift_window_days);
  const [threshold, setThreshold] = useState<number | string>(config.drift_threshold);
  const lenses = new Set(config.lenses && config.lenses.length ? config.lenses : LENSES);
  const toggleLens = (l: string, on: boolean) => {
    const next = new Set(lenses);
    if (on) next.add(l);
    else next.delete(l);
    update.mutate({ lenses: LENSES.filter((x) => next.has(x)) });
  };
  const save = () =>
    update.mutate({
      interval_minutes: Number(interval),
      min_score: Number(minScore),
      max_clusters_per_run: Number(cap),
      drift_window_days: Number(windowDays),
      drift_threshold: Number(threshold),
    });
  return (
    <Stack>
      <Group>
        <Switch label="Scoring enabled" checked={config.scoring_enabled} onChange={(e) => update.mutate({ scoring_enabled: e.currentTarget.checked })} />
        <Switch label="Drift alerts" checked={config.drift_enabled} onChange={(e) => update.mutate({ drift_enabled: e.currentTarget.checked })} />
        <Switch
          label="Score unattached signatures"
          checked={config.include_unattached}
          onChange={(e) => update.mutate({ include_unattached: e.currentTarget.checked })}
        />
      </Group>
      <Group>
        {LENSES.map((l) => (
          <Checkbox key={l} label={l} checked={lenses.has(l)} onChange={(e) => toggleLens(l, e.currentTarget.checked)} />
        ))}
      </Group>
      <Group align="end">
        <NumberInput label="Interval (minutes)" value={interval} onChange={setInterval} min={5} w={150} />
        <NumberInput label="Match threshold" value={minScore} onChange={setMinScore} min={0} max={1} step={0.05} decimalScale={2} w={150} />
        <NumberInput label="Clusters per run" value={cap} onChange={setCap} min={1} max={1000} w={150} />
        <NumberInput label="Drift window (days)" value={windowDays} onChange={setWindowDays} min={1} w={160} />
        <NumberInput label="Drift threshold" value={threshold} onChange={setThreshold} min={0} max={1} step={0.05} decimalScale={2} w={150} />
        <Button variant="default" onClick={save}>
          Save scoring settings
        </Button>
      </Group>
      <ErrorNote error={update.error} />
    </Stack>
  );
}

export function ScoringPanel() {
  const config = useScoringConfig(true);
  const status = useScoringStatus(true);
  const run = useRunScoring();
  const [note, setNote] = useState('');
  const s = status.data;
  return (
    <Paper withBorder p="md" data-testid="scoring-panel">
      <Stack>
        <Title order={2} size="h4">
          Signature scoring
        </Title>
        <ErrorNote error={config.error} />
        {config.data && <Settings key={config.dataUpdatedAt} config={config.data} />}
        {s && (
          <Table data-testid="scoring-status">
            <Table.Tbody>
              {(
                [
                  ['enabled', s.enabled ? 'yes' : 'no'],
                  ['clusters waiting', s.queued],
                  ['clusters scored', s.scored_total],
                  ['match alerts', s.alerts_total],
                  ['last run', when(s.last_run_at, 'never')],
                  ['running', s.running ? 'yes' : 'no'],
                ] as const
              ).map(([k, v]) => (
                <Table.Tr key={k}>
                  <Table.Th scope="row">{k}</Table.Th>
                  <Table.Td>{v}</Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
        )}
        {config.data && (
          <Group>
            <Button onClick={() => run.mutate(undefined, { onSuccess: (r) => setNote(`${r.alerts_created} alert(s) created`) })} loading={run.isPending}>
              Run scoring now
            </Button>
            {note && (
              <Text role="status" data-testid="scoring-note">
                {note}
              </Text>
            )}
          </Group>
        )}
        <ErrorNote error={run.error} />
      </Stack>
    </Paper>
  );
}
