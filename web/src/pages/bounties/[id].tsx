// One bounty: its terms; its artifact (upload for the posting operator, the
// archive and its password for readers); the submissions the user may see,
// with acceptance for the operator, the CI run and validation of a YARA rule,
// and the payout of the accepted one with the researcher's payout
// onboarding; and the submit form for researchers.
import { Anchor, Button, Code, FileInput, Group, Paper, Select, Stack, Table, Text, Textarea, Title } from '@mantine/core';
import { useRouter } from 'next/router';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { usd } from '@/areas/billing/api';
import { usePayout } from '@/areas/billing/hooks';
import { nqx, type Submission } from '@/areas/bounties/api';
import { CiPanel } from '@/areas/bounties/components/CiPanel';
import { useAccept, useArtifact, useBounty, useCancelBounty, useSubmissions, useSubmit, useUploadArtifact } from '@/areas/bounties/hooks';
import { Confirm } from '@/components/Confirm';
import { ErrorNote } from '@/components/ErrorNote';
import { TlpBadge } from '@/components/TlpBadge';

// The researcher's payout account, as the payout needs it.
const ONBOARDING = {
  none: 'The researcher has no payout account yet.',
  started: 'The researcher has not finished the payout account onboarding.',
  ready: 'The researcher can receive payouts.',
};

// Where the reward is: held while the bounty is open, then paid to the
// accepted submission's organisation, or back with the poster.
const ESCROW: Record<string, string> = {
  closed: 'paid out to the accepted submission',
  canceled: 'returned from escrow',
};

export default function BountyPage() {
  const me = useRequireSession();
  const router = useRouter();
  const id = typeof router.query.id === 'string' ? router.query.id : '';
  const bounty = useBounty(id);
  const artifact = useArtifact(id);
  const submissions = useSubmissions(id);
  const upload = useUploadArtifact();
  const cancel = useCancelBounty();
  const accept = useAccept();
  const submit = useSubmit();
  const payout = usePayout();
  const [file, setFile] = useState<File | null>(null);
  const [text, setText] = useState('');
  const [engine, setEngine] = useState('yara');
  // The submission whose acceptance waits for the confirmation.
  const [paying, setPaying] = useState<Submission | null>(null);
  if (!me) return null;
  if (bounty.error) return <ErrorNote error={bounty.error} />;
  const b = bounty.data;
  if (!b) return null;
  const operator = me.role_type === 'operator';
  const mine = operator && b.edges.tenant?.id === me.edges?.tenant?.id;
  const open = b.status === 'open';
  return (
    <Stack maw={1000}>
      <Group justify="space-between">
        <Title order={1} size="h2" data-testid="bounty-title">
          {b.title}
        </Title>
        <TlpBadge tlp={b.tlp} />
      </Group>
      <Text>{b.description}</Text>
      <Text size="sm" data-testid="bounty-terms">
        {b.engine} · {b.target_os} · {b.status} · {nqx(b.escrow_nqx_cents)} {ESCROW[b.status ?? ''] ?? 'in escrow'}
        {b.attribution ? ` · ${b.attribution.display}` : ''}
      </Text>
      {mine && open && (
        <Group>
          <Button color="red" variant="light" loading={cancel.isPending} onClick={() => cancel.mutate(b.id)}>
            Cancel and return the escrow
          </Button>
          <ErrorNote error={cancel.error} />
        </Group>
      )}

      <Paper withBorder p="md">
        <Title order={2} size="h4">
          Artifact
        </Title>
        {artifact.data ? (
          <Stack gap="xs" data-testid="artifact">
            <Text size="sm">
              {artifact.data.original_filename} · {artifact.data.size_bytes} bytes
            </Text>
            <Text size="sm">
              Password: <Code data-testid="artifact-password">{artifact.data.password}</Code>
            </Text>
            <Anchor href={artifact.data.download_url} data-testid="artifact-download">
              Download the encrypted archive
            </Anchor>
          </Stack>
        ) : (
          <Text size="sm" c="dimmed">
            No artifact.
          </Text>
        )}
        {mine && !artifact.data && b.status !== 'closed' && b.status !== 'canceled' && (
          <Group mt="sm" align="end">
            <FileInput label="File" value={file} onChange={setFile} data-testid="artifact-file" />
            <Button disabled={!file} loading={upload.isPending} onClick={() => file && upload.mutate({ id: b.id, file })}>
              Upload
            </Button>
          </Group>
        )}
        <ErrorNote error={upload.error} />
      </Paper>

      <Title order={2} size="h3">
        Submissions
      </Title>
      <ErrorNote error={accept.error} />
      <ErrorNote error={payout.error} />
      {payout.data && (
        <Text size="sm" data-testid="payout-done">
          Paid {usd(payout.data.analyst_usd_cents)} to the researcher (transfer {payout.data.payout_reference}).
        </Text>
      )}
      <Confirm
        open={!!paying}
        title="Accept and pay"
        action="Accept and pay"
        busy={accept.isPending}
        onClose={() => setPaying(null)}
        onConfirm={() => paying && accept.mutate(paying.id, { onSettled: () => setPaying(null) })}
      >
        <Text size="sm" data-testid="pay-confirmation">
          Pay {nqx(b.escrow_nqx_cents)} from the escrow to {paying?.edges.user?.username ?? 'the researcher'} (less the
          platform&apos;s fee, to the researcher&apos;s organisation) and close the bounty? This cannot be taken back.
        </Text>
      </Confirm>
      <Table data-testid="submissions">
        <Table.Thead>
          <Table.Tr>
            <Table.Th>By</Table.Th>
            <Table.Th>Content</Table.Th>
            <Table.Th>Status</Table.Th>
            <Table.Th />
          </Table.Tr>
        </Table.Thead>
        <Table.Tbody>
          {(submissions.data ?? []).map((s) => (
            <Table.Tr key={s.id}>
              <Table.Td>{s.edges.user?.username ?? s.edges.user?.id}</Table.Td>
              <Table.Td>
                <Code block>{s.submission}</Code>
                <CiPanel s={s} />
              </Table.Td>
              <Table.Td>
                {s.status || 'submitted'}
                {s.payout_reference && (
                  <Text size="xs" data-testid="payout-reference">
                    paid out: {s.payout_reference}
                  </Text>
                )}
              </Table.Td>
              <Table.Td>
                {mine && open && (
                  <Button size="xs" loading={accept.isPending} onClick={() => setPaying(s)}>
                    Accept and pay
                  </Button>
                )}
                {mine && b.status === 'closed' && s.status === 'accepted' && !s.payout_reference && (
                  <Stack gap={4} data-testid="payout">
                    <Text size="xs" data-testid="payout-onboarding">
                      {ONBOARDING[s.edges.user?.payout_onboarding ?? 'none']}
                    </Text>
                    <Button
                      size="xs"
                      disabled={s.edges.user?.payout_onboarding !== 'ready'}
                      loading={payout.isPending}
                      onClick={() => payout.mutate(b.id)}
                    >
                      Pay out to the researcher
                    </Button>
                  </Stack>
                )}
              </Table.Td>
            </Table.Tr>
          ))}
        </Table.Tbody>
      </Table>

      {me.role_type === 'researcher' && open && (
        <Paper withBorder p="md">
          <form
            onSubmit={(e) => {
              e.preventDefault();
              submit.mutate({ id: b.id, text, engine }, { onSuccess: () => setText('') });
            }}
          >
            <Stack>
              <Title order={2} size="h4">
                Your submission
              </Title>
              <Select label="Engine" data={['yara', 'snort', 'sigma']} value={engine} onChange={(v) => setEngine(v ?? 'yara')} />
              <Textarea label="Rule or findings" required autosize minRows={4} value={text} onChange={(e) => setText(e.currentTarget.value)} />
              <ErrorNote error={submit.error} />
              <Group>
                <Button type="submit" loading={submit.isPending}>
                  Submit to this bounty
                </Button>
              </Group>
            </Stack>
          </form>
        </Paper>
      )}
    </Stack>
  );
}
