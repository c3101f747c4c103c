// The organisation's NQX account: the balance, the credit packages with their
// checkout (operators and administrators buy; the payment provider's page
// sends the buyer back here), and the history of moves, filtered by reason on
// the server, with the bounties the rows concern.
import { Alert, Anchor, Badge, Button, Card, Group, Loader, MultiSelect, Pagination, SimpleGrid, Stack, Table, Text, Title } from '@mantine/core';
import Link from 'next/link';
import { useRouter } from 'next/router';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { HISTORY_PAGE, REASONS, type Transaction, cents, usd } from '@/areas/billing/api';
import { useBalance, useCheckout, useHistory, usePackages } from '@/areas/billing/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { RecordTable } from '@/components/RecordTable';
import { when } from '@/lib/format';

function BountyCell({ t }: { t: Transaction }) {
  const b = t.bounty;
  if (!b) return <Text size="sm">{t.ref_id}</Text>;
  return (
    <Stack gap={2}>
      <Anchor component={Link} href={`/bounties/${b.id}/`} size="sm">
        {b.title}
      </Anchor>
      <Text size="xs" c="dimmed">
        {b.status}
        {b.payout_nqx_cents !== undefined && ` · ${cents(b.payout_nqx_cents)} NQX to the winner`}
        {b.commission_nqx_cents !== undefined && ` · ${cents(b.commission_nqx_cents)} NQX commission`}
        {b.winner_email && ` · ${b.winner_email}`}
      </Text>
    </Stack>
  );
}

export default function BillingPage() {
  const me = useRequireSession();
  const router = useRouter();
  const balance = useBalance();
  const packages = usePackages();
  const checkout = useCheckout();
  const [reasons, setReasons] = useState<string[]>([]);
  const [page, setPage] = useState(1);
  const history = useHistory((page - 1) * HISTORY_PAGE, reasons);
  if (!me) return <Loader aria-label="Loading" />;
  const buyer = me.role_type === 'operator' || me.role_type === 'admin';
  const returned = router.query.checkout;
  const total = history.data?.total ?? 0;
  const buy = (pkg: string) => {
    const back = `${window.location.origin}/billing/`;
    checkout.mutate({ pkg, back }, { onSuccess: (s) => window.location.assign(s.checkout_url) });
  };
  return (
    <Stack maw={1100}>
      <Title order={1}>NQX credits</Title>
      {returned === 'success' && (
        <Alert color="green" data-testid="checkout-return">
          Thank you. The credits are added once the payment provider confirms the payment.
        </Alert>
      )}
      {returned === 'cancel' && (
        <Alert color="gray" data-testid="checkout-return">
          The checkout was canceled; nothing was charged.
        </Alert>
      )}
      <ErrorNote error={balance.error} />
      {balance.data && (
        <Text size="xl" data-testid="balance">
          Balance: {balance.data.balance_nqx} NQX
        </Text>
      )}

      <Title order={2} size="h3">
        Credit packages
      </Title>
      {balance.data && !balance.data.stripe_ready && (
        <Alert color="yellow">Payments are not configured on this server.</Alert>
      )}
      {!buyer && <Text size="sm">Operators and administrators of the organisation buy credits.</Text>}
      <ErrorNote error={packages.error} />
      <ErrorNote error={checkout.error} />
      <SimpleGrid cols={{ base: 1, sm: 3 }} data-testid="packages">
        {(packages.data ?? []).map((p) => (
          <Card key={p.id} withBorder>
            <Stack gap="xs">
              <Text fw={700}>{p.label}</Text>
              <Text size="sm">
                {cents(p.nqx_amount)} NQX for {usd(p.usd_cents)}
              </Text>
              {buyer && (
                <Button
                  disabled={!balance.data?.stripe_ready}
                  loading={checkout.isPending && checkout.variables?.pkg === p.id}
                  onClick={() => buy(p.id)}
                  aria-label={`Buy ${p.label}`}
                  data-testid={`buy-${p.id}`}
                >
                  Buy
                </Button>
              )}
            </Stack>
          </Card>
        ))}
      </SimpleGrid>

      <Group justify="space-between" align="end">
        <Title order={2} size="h3">
          History
        </Title>
        <MultiSelect
          label="Reason"
          placeholder="all"
          data={REASONS}
          value={reasons}
          clearable
          w={420}
          onChange={(v) => {
            setReasons(v);
            setPage(1);
          }}
        />
      </Group>
      <Text size="sm" data-testid="history-total">
        {total} {total === 1 ? 'move' : 'moves'}
      </Text>
      <RecordTable
        rows={history.data?.rows}
        error={history.error}
        empty="No moves."
        testid="history"
        head={['When', 'Amount', 'Reason', 'Reference']}
        keyOf={(t) => t.id}
        cells={(t) => (
          <>
            <Table.Td>{when(t.created_at)}</Table.Td>
            <Table.Td>
              <Badge color={t.direction === 'credit' ? 'green' : 'red'} variant="light">
                {t.direction === 'credit' ? '+' : '-'}
                {cents(t.amount)} NQX
              </Badge>
            </Table.Td>
            <Table.Td>{t.reason}</Table.Td>
            <Table.Td>
              <BountyCell t={t} />
            </Table.Td>
          </>
        )}
      />
      {total > HISTORY_PAGE && <Pagination total={Math.ceil(total / HISTORY_PAGE)} value={page} onChange={setPage} />}
    </Stack>
  );
}
