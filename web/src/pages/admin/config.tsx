// The platform configuration: what is set (secrets only as "configured"), and
// the platform fee and the two rate limits changed in place. Platform
// administrators only.
import { Button, Group, Loader, NumberInput, Stack, Table, Title } from '@mantine/core';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { AdminNav } from '@/areas/admin/components/AdminNav';
import { usePlatformConfig, useSaveConfig } from '@/areas/admin/hooks';
import { ErrorNote } from '@/components/ErrorNote';

const EDITABLE = ['platform_fee_pct', 'rate_limit_login_per_min', 'rate_limit_query_per_min'] as const;
const LABELS: Record<(typeof EDITABLE)[number], string> = {
  platform_fee_pct: 'Platform fee (%)',
  rate_limit_login_per_min: 'Sign-ins per minute',
  rate_limit_query_per_min: 'Queries per minute',
};

const shown = (v: unknown) => (typeof v === 'object' && v !== null ? JSON.stringify(v) : String(v));

export default function ConfigPage() {
  const me = useRequireSession();
  const cfg = usePlatformConfig(!!me);
  const saving = useSaveConfig();
  const [change, setChange] = useState<Record<string, number>>({});
  if (!me) return <Loader aria-label="Loading" />;
  const value = (k: string) => change[k] ?? (typeof cfg.data?.[k] === 'number' ? (cfg.data[k] as number) : 0);
  return (
    <Stack>
      <Title order={1}>Configuration</Title>
      <AdminNav />
      <ErrorNote error={cfg.error ?? saving.error} />
      {cfg.data && (
        <>
          <Group align="end">
            {EDITABLE.map((k) => (
              <NumberInput key={k} label={LABELS[k]} value={value(k)} min={0} onChange={(v) => setChange({ ...change, [k]: Number(v) || 0 })} />
            ))}
            <Button loading={saving.isPending} onClick={() => saving.mutate(change, { onSuccess: () => setChange({}) })}>
              Save
            </Button>
          </Group>
          <Table striped data-testid="config">
            <Table.Tbody>
              {Object.entries(cfg.data).map(([k, v]) => (
                <Table.Tr key={k}>
                  <Table.Td>{k}</Table.Td>
                  <Table.Td style={{ overflowWrap: 'anywhere' }}>{shown(v)}</Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
        </>
      )}
    </Stack>
  );
}
