// The tenant's enrichment settings: the master switch, the re-enrichment
// interval, which built-in sources are off, and each source's secret (shown
// only as "configured") and endpoint; for the sandboxes, whether samples may
// be submitted to them.
import { Button, Checkbox, Group, NumberInput, Paper, PasswordInput, Stack, Switch, Table, Text, TextInput, Title } from '@mantine/core';
import { useState } from 'react';
import { BUILTIN_SOURCES, type EnrichmentConfig } from '@/areas/enrichment/api';
import { useUpdateEnrichmentConfig } from '@/areas/enrichment/hooks';
import { ErrorNote } from '@/components/ErrorNote';

// The built-in sources that can also take samples to detonate.
const SANDBOXES = ['cape', 'triage'];

export function EnrichmentSettings({ config }: { config: EnrichmentConfig }) {
  const update = useUpdateEnrichmentConfig();
  const [hours, setHours] = useState<number | string>(config.reenrich_interval_hours);
  const [secrets, setSecrets] = useState<Record<string, string>>({});
  const [endpoints, setEndpoints] = useState<Record<string, string>>({});
  const disabled = new Set(config.disabled_bundled ?? []);
  const configured = new Set(config.bundled_secrets_configured ?? []);
  const submitting = new Set(config.bundled_submit_enabled ?? []);

  const toggleSubmit = (name: string, on: boolean) => {
    const next = new Set(submitting);
    if (on) next.add(name);
    else next.delete(name);
    update.mutate({ bundled_submit_enabled: SANDBOXES.filter((n) => next.has(n)) });
  };

  const toggle = (name: string, on: boolean) => {
    const next = new Set(disabled);
    if (on) next.delete(name);
    else next.add(name);
    update.mutate({ disabled_bundled: BUILTIN_SOURCES.map((s) => s.name).filter((n) => next.has(n)) });
  };
  const saveKeys = () => {
    const patch: { bundled_secrets?: Record<string, string>; bundled_endpoints?: Record<string, string> } = {};
    if (Object.keys(secrets).length) patch.bundled_secrets = secrets;
    if (Object.keys(endpoints).length) patch.bundled_endpoints = endpoints;
    update.mutate(patch, {
      onSuccess: () => {
        setSecrets({});
        setEndpoints({});
      },
    });
  };

  return (
    <Paper withBorder p="md">
      <Stack>
        <Title order={2} size="h4">
          Settings
        </Title>
        <Switch
          label="Enrichment enabled"
          checked={config.enrichment_enabled}
          onChange={(e) => update.mutate({ enrichment_enabled: e.currentTarget.checked })}
        />
        <Group align="end">
          <NumberInput label="Re-enrich after (hours, 0: never)" value={hours} onChange={setHours} min={0} max={8760} w={260} />
          <Button variant="default" onClick={() => update.mutate({ reenrich_interval_hours: Number(hours) || 0 })}>
            Save interval
          </Button>
        </Group>
        <ErrorNote error={update.error} />
        <Table data-testid="sources">
          <Table.Thead>
            <Table.Tr>
              <Table.Th>Source</Table.Th>
              <Table.Th>On</Table.Th>
              <Table.Th>API key</Table.Th>
              <Table.Th>Endpoint</Table.Th>
              <Table.Th>Submit samples</Table.Th>
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {BUILTIN_SOURCES.map((s) => (
              <Table.Tr key={s.name}>
                <Table.Td>{s.name}</Table.Td>
                <Table.Td>
                  <Checkbox
                    aria-label={`${s.name} on`}
                    checked={!disabled.has(s.name)}
                    onChange={(e) => toggle(s.name, e.currentTarget.checked)}
                  />
                </Table.Td>
                <Table.Td>
                  {s.secret ? (
                    <PasswordInput
                      aria-label={`${s.name} API key`}
                      placeholder={configured.has(s.name) ? 'configured' : 'not set'}
                      value={secrets[s.name] ?? ''}
                      onChange={(e) => setSecrets({ ...secrets, [s.name]: e.currentTarget.value })}
                    />
                  ) : (
                    <Text size="sm" c="gray.7">
                      none needed
                    </Text>
                  )}
                </Table.Td>
                <Table.Td>
                  {s.endpoint ? (
                    <TextInput
                      aria-label={`${s.name} endpoint`}
                      placeholder={config.bundled_endpoints?.[s.name] ?? 'not set'}
                      value={endpoints[s.name] ?? ''}
                      onChange={(e) => setEndpoints({ ...endpoints, [s.name]: e.currentTarget.value })}
                    />
                  ) : null}
                </Table.Td>
                <Table.Td>
                  {SANDBOXES.includes(s.name) ? (
                    <Switch
                      aria-label={`Submit samples to ${s.name}`}
                      checked={submitting.has(s.name)}
                      onChange={(e) => toggleSubmit(s.name, e.currentTarget.checked)}
                    />
                  ) : null}
                </Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
        <Group>
          <Button onClick={saveKeys} loading={update.isPending}>
            Save keys and endpoints
          </Button>
        </Group>
      </Stack>
    </Paper>
  );
}
