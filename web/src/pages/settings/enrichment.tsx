// The tenant's enrichment: its settings and the log of what its sources
// answered (organisation administrators; the server refuses everyone else).
import { Stack, Text, Title } from '@mantine/core';
import { useRequireSession } from '@/areas/account/hooks';
import { EnrichmentLog } from '@/areas/enrichment/components/EnrichmentLog';
import { EnrichmentSettings } from '@/areas/enrichment/components/EnrichmentSettings';
import { useEnrichmentConfig } from '@/areas/enrichment/hooks';
import { ErrorNote } from '@/components/ErrorNote';

export default function Enrichment() {
  const me = useRequireSession();
  const config = useEnrichmentConfig(!!me);
  if (!me) return null;
  return (
    <Stack maw={1100}>
      <Title order={1} size="h2">
        Enrichment
      </Title>
      <ErrorNote error={config.error} />
      {config.data ? <EnrichmentSettings config={config.data} /> : !config.error && <Text role="status">Loading…</Text>}
      {config.data && <EnrichmentLog />}
    </Stack>
  );
}
