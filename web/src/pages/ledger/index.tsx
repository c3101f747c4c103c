// The ledger review of the organisation: its audit rows, insight publications
// and consortium events in one list, newest first, with a ledger proof check
// per record; and the download of a consortium's signed ledger export.
// Organisation administrators only (the server refuses everyone else).
import { Alert, Badge, Button, Code, Group, NumberInput, Select, Stack, Table, Text, Title } from '@mantine/core';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { when } from '@/areas/consortium/model';
import { SOURCES, shapeOf, type LedgerRecord, type LedgerSource, type VerifyResult } from '@/areas/ledger/api';
import { ExportPanel } from '@/areas/ledger/components/ExportPanel';
import { useLedger, useVerifyRecord } from '@/areas/ledger/hooks';
import { ErrorNote } from '@/components/ErrorNote';

const sourceLabel = (s: LedgerSource) => SOURCES.find((x) => x.value === s)?.label ?? s;
const recordKey = (r: LedgerRecord) => `${r.source}:${r.consortium_id ?? ''}:${r.id}`;

type Check = { result?: VerifyResult; error?: unknown; busy?: boolean };

function ProofResult({ check }: { check: Check | undefined }) {
  if (!check || check.busy) return null;
  if (check.error) {
    return (
      <Text size="sm" c="red.9" role="status">
        {check.error instanceof Error ? check.error.message : String(check.error)}
      </Text>
    );
  }
  const r = check.result!;
  const shape = shapeOf(r);
  // Dark shades: white text on them keeps a readable contrast.
  const badge = {
    verified: <Badge color="teal.9">Proof verified</Badge>,
    failed: <Badge color="red.9">Proof failed</Badge>,
    unavailable: <Badge color="gray.7">No proof</Badge>,
  }[shape];
  return (
    <Stack gap={2} role="status" data-testid="proof-result" data-shape={shape}>
      {badge}
      {shape !== 'unavailable' && <Text size="xs">transaction {r.tx_id}</Text>}
      {r.reason && <Text size="xs">{r.reason}</Text>}
    </Stack>
  );
}

export default function LedgerPage() {
  const me = useRequireSession();
  const [source, setSource] = useState<LedgerSource | ''>('');
  const [limit, setLimit] = useState(0);
  const list = useLedger(source, limit, !!me);
  const [checks, setChecks] = useState<Record<string, Check>>({});
  const verifying = useVerifyRecord();

  async function verify(r: LedgerRecord) {
    const k = recordKey(r);
    setChecks((c) => ({ ...c, [k]: { busy: true } }));
    try {
      const result = await verifying.mutateAsync(r);
      setChecks((c) => ({ ...c, [k]: { result } }));
    } catch (error) {
      setChecks((c) => ({ ...c, [k]: { error } }));
    }
  }

  if (!me) return null;
  const records = list.data?.records ?? [];
  const truncated = list.data?.truncated ?? [];
  return (
    <Stack maw={1200}>
      <Title order={1} size="h2">
        Ledger
      </Title>
      <Group align="end">
        <Select
          label="Source"
          data={[{ value: '', label: 'All sources' }, ...SOURCES]}
          value={source}
          onChange={(v) => setSource((v ?? '') as LedgerSource | '')}
          allowDeselect={false}
          w={240}
        />
        <NumberInput
          label="Limit"
          description="0 lists every record"
          min={0}
          allowDecimal={false}
          allowNegative={false}
          value={limit}
          onChange={(v) => setLimit(typeof v === 'number' ? v : 0)}
          w={160}
        />
      </Group>
      {truncated.length > 0 && (
        <Alert color="yellow" data-testid="truncated">
          Only the first 200 records of each source are listed; cut: {truncated.map(sourceLabel).join(', ')}.
        </Alert>
      )}
      <ErrorNote error={list.error} />
      {list.data && records.length === 0 && <Alert color="gray">No ledger records for your organisation yet.</Alert>}
      {records.length > 0 && (
        <Table striped data-testid="ledger-table">
          <Table.Thead>
            <Table.Tr>
              <Table.Th>Time</Table.Th>
              <Table.Th>Source</Table.Th>
              <Table.Th>Action</Table.Th>
              <Table.Th>Resource</Table.Th>
              <Table.Th>Actor</Table.Th>
              <Table.Th>Transaction</Table.Th>
              <Table.Th>Detail</Table.Th>
              <Table.Th>Proof</Table.Th>
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {records.map((r) => {
              const k = recordKey(r);
              return (
                <Table.Tr key={k} data-record={r.id}>
                  <Table.Td>{when(r.timestamp)}</Table.Td>
                  <Table.Td>{sourceLabel(r.source)}</Table.Td>
                  <Table.Td>{r.action}</Table.Td>
                  <Table.Td>
                    {r.resource_type} <Code>{r.resource_id}</Code>
                  </Table.Td>
                  <Table.Td>{r.actor || '—'}</Table.Td>
                  <Table.Td>{r.tx_id || '—'}</Table.Td>
                  <Table.Td style={{ wordBreak: 'break-all', maxWidth: 320 }}>{r.detail}</Table.Td>
                  <Table.Td>
                    <Stack gap={4}>
                      <Button
                        size="xs"
                        variant="default"
                        loading={checks[k]?.busy}
                        onClick={() => void verify(r)}
                        aria-label={`Verify ${r.action} of ${when(r.timestamp)}`}
                      >
                        Verify
                      </Button>
                      <ProofResult check={checks[k]} />
                    </Stack>
                  </Table.Td>
                </Table.Tr>
              );
            })}
          </Table.Tbody>
        </Table>
      )}
      <ExportPanel enabled={!!me} />
    </Stack>
  );
}
