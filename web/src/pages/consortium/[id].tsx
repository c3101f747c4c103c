// One consortium: its details, members and activity; for its owner the
// editing of the details, its visibility and the requests to join, the
// removal of members, the invitations (creation, whose link and
// passphrase are shown once, approval of accepted ones, revocation) and
// dissolution; for a member, leaving; for every member, sharing a node (with
// its undo window), the share requests waiting on the organisation's
// clusters, and the shares missed while the installation was away.
import {
  Alert, Button, Checkbox, Code, CopyButton, Group, Modal, Paper, Stack, Table, Text, TextInput, Textarea, Title,
} from '@mantine/core';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useRouter } from 'next/router';
import { useState, type FormEvent, type ReactNode } from 'react';
import { ConsortiumActivity } from '@/components/ConsortiumActivity';
import { ConsortiumSchemas } from '@/components/ConsortiumSchemas';
import { ErrorNote } from '@/components/ErrorNote';
import { JoinRequests, VisibilityControl } from '@/components/JoinRequests';
import { ShareOutcome, ShareUndo } from '@/components/ShareUndo';
import { VisibilityBadge } from '@/components/VisibilityBadge';
import { consortia, members, newPassphrase, ownedBy, tenantName, when } from '@/lib/consortium';
import { useGraphWrite, useRequireSession } from '@/lib/session';
import { sharing, type Approved, type ShareResult } from '@/lib/sharing';
import type { Consortium, ConsortiumMembership, InviteCreated } from '@/lib/types';

export default function ConsortiumPage() {
  const me = useRequireSession();
  const router = useRouter();
  const id = typeof router.query.id === 'string' ? router.query.id : '';
  const ready = !!me && router.isReady && id !== '' && id !== '[id]';
  const c = useQuery({ queryKey: ['consortium', id], queryFn: () => consortia.get(id), enabled: ready, retry: false });
  const [editing, setEditing] = useState(false);
  const [ending, setEnding] = useState(false);

  if (!me) return null;
  if (c.error) return <ErrorNote error={c.error} />;
  if (!c.data) return <Text role="status">Loading…</Text>;
  const owner = ownedBy(c.data, me.edges?.tenant?.id);
  return (
    <Stack maw={1000}>
      <Group justify="space-between" align="start">
        <Stack gap={4}>
          <Title order={1} size="h2">
            {c.data.name}
          </Title>
          <Group gap="xs">
            <VisibilityBadge v={c.data.visibility} />
            <Text size="sm">slug {c.data.slug}</Text>
            <Text size="sm">· created {when(c.data.created_at)}</Text>
          </Group>
          {c.data.description && <Text>{c.data.description}</Text>}
        </Stack>
        <Group>
          {owner && (
            <Button variant="default" onClick={() => setEditing(true)}>
              Edit details
            </Button>
          )}
          <Button color="red" variant="outline" onClick={() => setEnding(true)}>
            {owner ? 'Dissolve consortium' : 'Leave consortium'}
          </Button>
        </Group>
      </Group>
      <Members c={c.data} owner={owner} />
      {owner && (
        <Section title="Visibility and requests to join">
          <VisibilityControl c={c.data} admin={me.role_type === 'admin'} />
          <JoinRequests id={c.data.id} />
        </Section>
      )}
      {owner && <Invitations id={c.data.id} />}
      <ShareNode id={c.data.id} />
      <Approvals id={c.data.id} />
      <Missed id={c.data.id} />
      <Section title="Graph schemas">
        <ConsortiumSchemas id={c.data.id} />
      </Section>
      <Section title="Activity">
        <ConsortiumActivity id={c.data.id} />
      </Section>
      {owner ? (
        <Dissolve c={c.data} open={ending} onClose={() => setEnding(false)} />
      ) : (
        <Leave c={c.data} open={ending} onClose={() => setEnding(false)} />
      )}
      {owner && editing && <EditDetails c={c.data} onClose={() => setEditing(false)} />}
    </Stack>
  );
}

// Runs a change and keeps its failure for the page to show. Afterwards the
// consortium and its invitations are read again, or, once a change ended the
// organisation's part in it (leaving, dissolving), the page goes to the list.
function useAct(id: string, ends = false) {
  const qc = useQueryClient();
  const router = useRouter();
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  async function act(f: () => Promise<unknown>): Promise<void> {
    setError(null);
    setBusy(true);
    let done = false;
    try {
      await f();
      done = true;
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
    if (done && ends) {
      await router.push('/consortium/');
      qc.removeQueries({ queryKey: ['consortium', id] });
      await qc.invalidateQueries({ queryKey: ['consortia'] });
      return;
    }
    await qc.invalidateQueries({ queryKey: ['consortium', id] });
    await qc.invalidateQueries({ queryKey: ['consortium-invites', id] });
  }
  return { act, error, busy };
}

function Members({ c, owner }: { c: Consortium; owner: boolean }) {
  const { act, error, busy } = useAct(c.id);
  const [removing, setRemoving] = useState<ConsortiumMembership | null>(null);
  return (
    <Section title="Members">
      <Table striped data-testid="member-table">
        <Table.Thead>
          <Table.Tr>
            <Table.Th>Organisation</Table.Th>
            <Table.Th>Role</Table.Th>
            <Table.Th>Joined</Table.Th>
            {owner && <Table.Th>Action</Table.Th>}
          </Table.Tr>
        </Table.Thead>
        <Table.Tbody>
          {members(c).map((m) => (
            <Table.Tr key={m.id}>
              <Table.Td>{tenantName(m.edges?.tenant)}</Table.Td>
              <Table.Td>{m.role}</Table.Td>
              <Table.Td>{when(m.joined_at)}</Table.Td>
              {owner && (
                <Table.Td>
                  {m.role !== 'owner' && (
                    <Button size="xs" variant="default" onClick={() => setRemoving(m)} aria-label={`Remove ${tenantName(m.edges?.tenant)}`}>
                      Remove
                    </Button>
                  )}
                </Table.Td>
              )}
            </Table.Tr>
          ))}
        </Table.Tbody>
      </Table>
      <ErrorNote error={error} />
      <Confirm
        open={!!removing}
        title="Remove this member?"
        action="Remove member"
        busy={busy}
        onClose={() => setRemoving(null)}
        onConfirm={async () => {
          const m = removing;
          setRemoving(null);
          if (m) await act(() => consortia.removeMember(c.id, m.id));
        }}
      >
        <Text>
          {tenantName(removing?.edges?.tenant)} loses its membership of {c.name}. What it shared stays in the consortium.
        </Text>
      </Confirm>
    </Section>
  );
}

// A node of the organisation shared by its id.
function ShareNode({ id }: { id: string }) {
  const mayWrite = useGraphWrite();
  const [node, setNode] = useState('');
  const [result, setResult] = useState<ShareResult | null>(null);
  const [error, setError] = useState<unknown>(null);
  if (!mayWrite) return null;
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    setResult(null);
    try {
      setResult(await sharing.share(id, node.trim()));
    } catch (err) {
      setError(err);
    }
  };
  return (
    <Section title="Share a node">
      <form onSubmit={submit}>
        <Group align="end">
          <TextInput label="Node id" value={node} onChange={(e) => setNode(e.currentTarget.value)} w={380} required />
          <Button type="submit">Share</Button>
        </Group>
      </form>
      <ErrorNote error={error} />
      {result && <ShareOutcome result={result} />}
    </Section>
  );
}

// The share requests of this consortium that wait on a cluster of the
// caller's organisation.
function Approvals({ id }: { id: string }) {
  const qc = useQueryClient();
  const list = useQuery({ queryKey: ['share-approvals'], queryFn: sharing.approvals });
  const [approved, setApproved] = useState<Approved | null>(null);
  const [error, setError] = useState<unknown>(null);
  const mine = (list.data?.requests ?? []).filter((r) => r.consortium_id === id);
  const decide = async (f: () => Promise<unknown>) => {
    setError(null);
    try {
      await f();
    } catch (e) {
      setError(e);
    }
    await qc.invalidateQueries({ queryKey: ['share-approvals'] });
  };
  return (
    <Section title="Share approvals">
      {list.data && mine.length === 0 && <Text size="sm">No share waits for your approval.</Text>}
      {mine.length > 0 && (
        <Table striped data-testid="share-approvals">
          <Table.Thead>
            <Table.Tr>
              <Table.Th>Node</Table.Th>
              <Table.Th>Requested by</Table.Th>
              <Table.Th>Expires</Table.Th>
              <Table.Th>Action</Table.Th>
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {mine.map((r) => (
              <Table.Tr key={r.id}>
                <Table.Td>
                  <Code>{r.node_id}</Code>
                </Table.Td>
                <Table.Td>
                  <Code>{r.requester_tenant_id}</Code>
                </Table.Td>
                <Table.Td>{when(r.expires_at)}</Table.Td>
                <Table.Td>
                  <Group gap="xs">
                    <Button size="xs" aria-label={`Approve the share of ${r.node_id}`} onClick={() => decide(async () => setApproved(await sharing.approve(r.id)))}>
                      Approve
                    </Button>
                    <Button size="xs" variant="default" aria-label={`Reject the share of ${r.node_id}`} onClick={() => decide(() => sharing.reject(r.id, ''))}>
                      Reject
                    </Button>
                  </Group>
                </Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      )}
      <ErrorNote error={error ?? list.error} />
      {approved?.pending_id && approved.undo_until && <ShareUndo key={approved.pending_id} pendingId={approved.pending_id} undoUntil={approved.undo_until} />}
      {approved?.note && (
        <Alert color="yellow" role="status">
          Approved; {approved.note}
        </Alert>
      )}
    </Section>
  );
}

// What this installation missed of the consortium while it was away.
function Missed({ id }: { id: string }) {
  const qc = useQueryClient();
  const missed = useQuery({ queryKey: ['missed-data'], queryFn: sharing.missed });
  const [error, setError] = useState<unknown>(null);
  const entry = missed.data?.[id];
  if (!entry) return null;
  const dismiss = async () => {
    setError(null);
    try {
      await sharing.dismissMissed(id);
    } catch (e) {
      setError(e);
    }
    await qc.invalidateQueries({ queryKey: ['missed-data'] });
  };
  return (
    <Section title="Missed shares">
      <Group justify="space-between">
        <Text size="sm" data-testid="missed-data">
          {entry.count} share{entry.count === 1 ? '' : 's'} missed from {entry.senders.length} sender
          {entry.senders.length === 1 ? '' : 's'} since sequence {entry.since_seq}.
        </Text>
        <Button size="xs" variant="default" onClick={dismiss}>
          Dismiss
        </Button>
      </Group>
      <ErrorNote error={error} />
    </Section>
  );
}

function Invitations({ id }: { id: string }) {
  const { act, error, busy } = useAct(id);
  const pending = useQuery({ queryKey: ['consortium-invites', id], queryFn: () => consortia.pendingInvites(id) });
  const [protect, setProtect] = useState(true);
  const [passphrase, setPassphrase] = useState(newPassphrase);
  // Held by this page alone, never in the query cache: the server gives the
  // token out only in this answer, and the page shows it only until dismissed.
  const [created, setCreated] = useState<(InviteCreated & { passphrase: string }) | null>(null);

  const create = (e: FormEvent) => {
    e.preventDefault();
    const given = protect ? passphrase : '';
    void act(async () => {
      const r = await consortia.createInvite(id, given);
      setCreated({ ...r, passphrase: given });
      setPassphrase(newPassphrase());
    });
  };
  return (
    <Section title="Invitations">
      {created ? (
        <InviteOnce
          created={created}
          onRevoke={() =>
            act(async () => {
              await consortia.revokeInvite(id, created.invite_id);
              setCreated(null);
            })
          }
          onDone={() => setCreated(null)}
        />
      ) : (
        <form onSubmit={create}>
          <Group align="end">
            <Checkbox label="Protect with a passphrase" checked={protect} onChange={(e) => setProtect(e.currentTarget.checked)} mb={8} />
            {protect && (
              <TextInput label="Invitation passphrase" value={passphrase} onChange={(e) => setPassphrase(e.currentTarget.value)} w={300} required />
            )}
            <Button type="submit" loading={busy}>
              Create invitation
            </Button>
          </Group>
        </form>
      )}
      <ErrorNote error={error ?? pending.error} />
      <Title order={3} size="h5" mt="sm">
        Waiting for approval
      </Title>
      {pending.data && pending.data.length === 0 && <Text size="sm">No organisation waits for approval.</Text>}
      {!!pending.data?.length && (
        <Table striped data-testid="pending-invites">
          <Table.Thead>
            <Table.Tr>
              <Table.Th>Organisation</Table.Th>
              <Table.Th>Accepted</Table.Th>
              <Table.Th>Expires</Table.Th>
              <Table.Th>Invited by</Table.Th>
              <Table.Th>Action</Table.Th>
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {pending.data.map((i) => {
              const org = tenantName(i.edges?.invitee_tenant);
              return (
                <Table.Tr key={i.id}>
                  <Table.Td>{org}</Table.Td>
                  <Table.Td>{when(i.accepted_at)}</Table.Td>
                  <Table.Td>{when(i.expires_at)}</Table.Td>
                  <Table.Td>{i.edges?.invited_by?.username ?? i.edges?.invited_by?.email ?? ''}</Table.Td>
                  <Table.Td>
                    <Group gap="xs">
                      <Button size="xs" onClick={() => act(() => consortia.approveInvite(id, i.id))} aria-label={`Approve ${org}`}>
                        Approve
                      </Button>
                      <Button size="xs" variant="default" onClick={() => act(() => consortia.revokeInvite(id, i.id))} aria-label={`Revoke the invitation of ${org}`}>
                        Revoke
                      </Button>
                    </Group>
                  </Table.Td>
                </Table.Tr>
              );
            })}
          </Table.Tbody>
        </Table>
      )}
    </Section>
  );
}

// The new invitation's link and passphrase: shown this once, to be handed on.
function InviteOnce({ created, onRevoke, onDone }: { created: InviteCreated & { passphrase: string }; onRevoke: () => void; onDone: () => void }) {
  return (
    <Alert color="indigo" variant="light" title="Invitation created" data-testid="invite-created">
      <Stack gap="xs">
        <Text size="sm">
          Hand the link{created.passphrase_set ? ' and, separately, the passphrase' : ''} to the organisation you invite. Neither is
          shown again; the invitation expires {when(created.expires_at)}.
        </Text>
        <Once label="Link" value={created.share_url} />
        {created.passphrase_set && <Once label="Passphrase" value={created.passphrase} />}
        {created.broker_registration_status && created.broker_registration_status !== 'ok' && (
          <Text size="sm" c="red.9" data-testid="broker-status">
            The federation broker did not register this invitation ({created.broker_registration_status}
            {created.broker_registration_error ? `: ${created.broker_registration_error}` : ''}); it can be accepted on this
            installation only.
          </Text>
        )}
        <Group>
          <Button size="xs" onClick={onDone}>
            Done
          </Button>
          <Button size="xs" variant="default" onClick={onRevoke}>
            Revoke this invitation
          </Button>
        </Group>
      </Stack>
    </Alert>
  );
}

function Once({ label, value }: { label: string; value: string }) {
  return (
    <Group gap="xs" wrap="nowrap">
      <Text size="sm" fw={600} w={90}>
        {label}
      </Text>
      <Code data-testid={`invite-${label.toLowerCase()}`} style={{ wordBreak: 'break-all' }}>
        {value}
      </Code>
      {/* The clipboard is offered to secure pages only (HTTPS or this machine). */}
      {typeof navigator !== 'undefined' && navigator.clipboard && (
        <CopyButton value={value}>
          {({ copied, copy }) => (
            <Button size="xs" variant="default" onClick={copy} aria-label={`Copy the ${label.toLowerCase()}`}>
              {copied ? 'Copied' : 'Copy'}
            </Button>
          )}
        </CopyButton>
      )}
    </Group>
  );
}

function EditDetails({ c, onClose }: { c: Consortium; onClose: () => void }) {
  const qc = useQueryClient();
  const [f, setF] = useState({ name: c.name, description: c.description ?? '' });
  const [error, setError] = useState<unknown>(null);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    try {
      // The server keeps a field that is sent empty.
      await consortia.update(c.id, f);
      await qc.invalidateQueries({ queryKey: ['consortium', c.id] });
      await qc.invalidateQueries({ queryKey: ['consortia'] });
      onClose();
    } catch (err) {
      setError(err);
    }
  };
  return (
    <Modal opened onClose={onClose} title="Edit consortium">
      <form onSubmit={submit}>
        <Stack>
          <TextInput label="Name" value={f.name} onChange={(e) => setF({ ...f, name: e.currentTarget.value })} />
          <Textarea label="Description" value={f.description} onChange={(e) => setF({ ...f, description: e.currentTarget.value })} autosize minRows={2} />
          <Text size="xs">An empty field keeps its current value.</Text>
          <ErrorNote error={error} />
          <Button type="submit">Save</Button>
        </Stack>
      </form>
    </Modal>
  );
}

function Leave({ c, open, onClose }: { c: Consortium; open: boolean; onClose: () => void }) {
  const { act, error, busy } = useAct(c.id, true);
  const [reason, setReason] = useState('');
  return (
    <Confirm open={open} title={`Leave ${c.name}?`} action="Leave" busy={busy} onClose={onClose} onConfirm={() => act(() => consortia.leave(c.id, reason.trim()))}>
      <Text size="sm">
        Your organisation&apos;s insights leave the consortium; nodes it shared stay. Coming back needs a new invitation.
      </Text>
      <Textarea label="Reason (optional)" value={reason} onChange={(e) => setReason(e.currentTarget.value)} autosize minRows={2} />
      <ErrorNote error={error} />
    </Confirm>
  );
}

function Dissolve({ c, open, onClose }: { c: Consortium; open: boolean; onClose: () => void }) {
  const { act, error, busy } = useAct(c.id, true);
  const others = members(c).filter((m) => m.role !== 'owner').length;
  return (
    <Confirm open={open} title={`Dissolve ${c.name}?`} action="Dissolve" busy={busy} onClose={onClose} onConfirm={() => act(() => consortia.dissolve(c.id))}>
      <Text size="sm">
        The consortium, its memberships and its invitations are deleted; its signed ledger stays.
        {others > 0 && ` It still has ${others} other member${others > 1 ? 's' : ''}: remove them first.`}
      </Text>
      <ErrorNote error={error} />
    </Confirm>
  );
}

function Confirm(p: { open: boolean; title: string; action: string; busy: boolean; onClose: () => void; onConfirm: () => void; children: ReactNode }) {
  return (
    <Modal opened={p.open} onClose={p.onClose} title={p.title}>
      <Stack>
        {p.children}
        <Group justify="end">
          <Button variant="default" onClick={p.onClose}>
            Cancel
          </Button>
          <Button color="red" onClick={p.onConfirm} loading={p.busy}>
            {p.action}
          </Button>
        </Group>
      </Stack>
    </Modal>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <Paper withBorder p="md">
      <Stack gap="xs">
        <Title order={2} size="h4">
          {title}
        </Title>
        {children}
      </Stack>
    </Paper>
  );
}
