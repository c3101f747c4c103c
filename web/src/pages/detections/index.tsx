// New detections since a time (optionally from one source) and the rule feed
// of the organisation's detections, filtered by engine on the server.
import { Badge, Code, Group, Select, Stack, Table, Text, TextInput, Title } from '@mantine/core';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { ENGINES } from '@/areas/detections/api';
import { DetectionsNav } from '@/areas/detections/components/DetectionsNav';
import { useRules, useSince } from '@/areas/detections/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { RecordTable } from '@/components/RecordTable';
import { Section } from '@/components/Section';
import { when } from '@/lib/format';

export default function Detections() {
  const me = useRequireSession();
  const [since, setSince] = useState('');
  const [source, setSource] = useState('');
  const [engine, setEngine] = useState('');
  const count = useSince(since, source);
  const rules = useRules(engine);
  if (!me) return null;
  return (
    <Stack maw={1100}>
      <Title order={1} size="h2">
        Detections
      </Title>
      <DetectionsNav />
      <Section title="New detections">
        <Group align="end">
          <TextInput
            label="Since (RFC 3339)"
            placeholder="the last 24 hours"
            value={since}
            onChange={(e) => setSince(e.currentTarget.value.trim())}
          />
          <TextInput label="Source" placeholder="any" value={source} onChange={(e) => setSource(e.currentTarget.value.trim())} />
        </Group>
        <ErrorNote error={count.error} />
        {count.data && (
          <Text data-testid="since-count">
            <b>{count.data.count}</b> detection{count.data.count === 1 ? '' : 's'} since {count.data.since}
            {count.data.latest ? `, the newest at ${count.data.latest}` : ''}
          </Text>
        )}
      </Section>
      <Section title="Rule feed">
        <Select
          label="Engine"
          placeholder="every engine"
          data={[...ENGINES]}
          value={engine || null}
          onChange={(v) => setEngine(v ?? '')}
          clearable
          w={240}
        />
        {rules.data && (
          <Text size="sm" data-testid="rule-count">
            {rules.data.count} rule{rules.data.count === 1 ? '' : 's'}
          </Text>
        )}
        <RecordTable
          rows={rules.data?.rules}
          error={rules.error}
          empty="No detection carries rule content at your clearance."
          testid="rules"
          head={['Name', 'Engine', 'TLP', 'Received', 'Content']}
          keyOf={(r) => r.id}
          cells={(r) => (
            <>
              <Table.Td>{r.name}</Table.Td>
              <Table.Td>
                <Badge variant="outline" color="dark">
                  {r.engine}
                </Badge>
              </Table.Td>
              <Table.Td>{r.tlp}</Table.Td>
              <Table.Td>{when(r.created_at)}</Table.Td>
              <Table.Td>
                <Code block style={{ maxHeight: 160, overflow: 'auto' }}>
                  {r.content}
                </Code>
              </Table.Td>
            </>
          )}
        />
      </Section>
    </Stack>
  );
}
