// Exposures: the vulnerabilities of one system (those it reported and those of
// its software), known exploited first; and the runs that bring them in: the
// NVD sync, the linking of reported CVEs and the matching of the inventory.
import { Anchor, Badge, Button, Checkbox, Group, NumberInput, PasswordInput, Select, Stack, Table, Text, Title } from '@mantine/core';
import Link from 'next/link';
import { useRouter } from 'next/router';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { useNodePage } from '@/areas/graph/hooks';
import { Counters } from '@/areas/inventory/components/Counters';
import { InventoryNav } from '@/areas/inventory/components/InventoryNav';
import { useExposures, useLink, useMatch, useSync } from '@/areas/inventory/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { lastError } from '@/lib/mutations';

export default function ExposuresPage() {
  const me = useRequireSession();
  const router = useRouter();
  const [picked, setPicked] = useState<string | null>(null);
  const system = picked ?? (typeof router.query.system === 'string' ? router.query.system : null);
  const systems = useNodePage({ q: '', type: 'system', tlp: null, label: '', sort: '-updated_at', page: 1, size: 200 }, !!me);
  const exposures = useExposures(system);
  const sync = useSync();
  const link = useLink();
  const match = useMatch();
  const [apiKey, setApiKey] = useState('');
  const [hours, setHours] = useState(0);
  const [skipKev, setSkipKev] = useState(false);
  const [ran, setRan] = useState<Record<string, unknown> | null>(null);
  const error = lastError(sync, link, match);
  if (!me) return null;
  const options = { api_key: apiKey || undefined, since_hours: hours || undefined, skip_kev: skipKev || undefined };
  const done = { onSuccess: (r: unknown) => setRan(r as Record<string, unknown>) };
  const choices = (systems.data?.items ?? []).map((n) => ({ value: n.id, label: String(n.properties?.hostname ?? n.id) }));
  return (
    <Stack>
      <Title order={1} size="h2">
        Exposures
      </Title>
      <InventoryNav />
      <Group align="end">
        <PasswordInput label="NVD API key (optional)" value={apiKey} onChange={(e) => setApiKey(e.currentTarget.value)} w={260} />
        <NumberInput label="Hours back (0: the modified feed)" min={0} value={hours} onChange={(v) => setHours(Number(v) || 0)} w={220} />
        <Checkbox label="Skip the CISA catalog" checked={skipKev} onChange={(e) => setSkipKev(e.currentTarget.checked)} mb={8} />
      </Group>
      <Group>
        <Button variant="default" loading={sync.isPending} onClick={() => (setRan(null), sync.mutate(options, done))}>
          Sync vulnerabilities
        </Button>
        <Button variant="default" loading={link.isPending} onClick={() => (setRan(null), link.mutate({ enrich: !!apiKey, api_key: apiKey || undefined }, done))}>
          Link reported CVEs
        </Button>
        <Button loading={match.isPending} onClick={() => (setRan(null), match.mutate(options, done))}>
          Match inventory
        </Button>
      </Group>
      <ErrorNote error={error} />
      {ran && <Counters result={ran} testid="run-result" />}
      <Select label="System" placeholder="pick a system" searchable data={choices} value={system} onChange={setPicked} w={320} />
      <ErrorNote error={exposures.error} />
      {system && (
        <Text size="sm" role="status">
          {exposures.isLoading ? 'Loading…' : `${exposures.data?.length ?? 0} exposures`}
        </Text>
      )}
      {!!exposures.data?.length && (
        <Table striped data-testid="exposure-table">
          <Table.Thead>
            <Table.Tr>
              {['CVE', 'Severity', 'CVSS', 'Known exploited', 'Through', 'Basis', 'Confidence'].map((h) => (
                <Table.Th key={h}>{h}</Table.Th>
              ))}
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {exposures.data.map((e, i) => {
              const p = e.vuln.properties ?? {};
              return (
                <Table.Tr key={`${e.vuln.id}-${i}`}>
                  <Table.Td>
                    <Anchor component={Link} href={`/graph/nodes/${e.vuln.id}/`}>
                      {String(p.cve_id ?? '')}
                    </Anchor>
                  </Table.Td>
                  <Table.Td>{String(p.severity ?? '')}</Table.Td>
                  <Table.Td>{String(p.cvss_score ?? '')}</Table.Td>
                  <Table.Td>
                    {p.kev_listed ? (
                      <Badge color="red" title={String(p.required_action ?? '')}>
                        KEV{p.ransomware_campaign_use ? ' · ransomware' : ''}
                      </Badge>
                    ) : (
                      ''
                    )}
                  </Table.Td>
                  <Table.Td>{e.via}</Table.Td>
                  <Table.Td>{e.basis}</Table.Td>
                  <Table.Td>{e.confidence}</Table.Td>
                </Table.Tr>
              );
            })}
          </Table.Tbody>
        </Table>
      )}
    </Stack>
  );
}
