// Setting up a SIEM or EDR product: the import address of each connector
// under this server, and how to authenticate (an API key with graph:write).
import { Code, Stack, Table, Text, Title } from '@mantine/core';
import { useRequireSession } from '@/areas/account/hooks';
import { CONNECTORS } from '@/areas/detections/api';
import { DetectionsNav } from '@/areas/detections/components/DetectionsNav';
import { Section } from '@/components/Section';

export default function Connectors() {
  const me = useRequireSession();
  if (!me) return null;
  const base = typeof window === 'undefined' ? '' : `${window.location.origin}/api/v1`;
  return (
    <Stack maw={1100}>
      <Title order={1} size="h2">
        Detection connectors
      </Title>
      <DetectionsNav />
      <Section title="Import addresses">
        <Text size="sm">
          Point the product&apos;s webhook or alert action at its address below with a POST of the alert as JSON.
          Authenticate with an API key that holds the scope <Code>graph:write</Code> (Settings, API keys), sent as HTTP Basic
          credentials of the key&apos;s id and secret. Each alert becomes a detection node with links to the indicators
          found in it.
        </Text>
        <Table data-testid="connectors">
          <Table.Thead>
            <Table.Tr>
              <Table.Th>Product</Table.Th>
              <Table.Th>Address</Table.Th>
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {CONNECTORS.map((c) => (
              <Table.Tr key={c.path}>
                <Table.Td>{c.product}</Table.Td>
                <Table.Td>
                  <Code>{base + c.path}</Code>
                </Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      </Section>
    </Stack>
  );
}
