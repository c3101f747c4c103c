// For a consortium's owner: new invitations, whose link and passphrase are
// shown once, and the accepted ones waiting for approval or revocation.
import { Alert, Button, Checkbox, Code, CopyButton, Group, Stack, Table, Text, TextInput, Title } from '@mantine/core';
import { useState, type FormEvent } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { lastError } from '@/lib/mutations';
import type { InviteCreated } from '@/lib/types';
import { useApproveInvite, useCreateInvite, usePendingInvites, useRevokeInvite } from '../hooks';
import { newPassphrase, tenantName, when } from '../model';
import { Section } from './Section';

export function Invitations({ id }: { id: string }) {
  const pending = usePendingInvites(id);
  const creating = useCreateInvite(id);
  const approving = useApproveInvite(id);
  const revoking = useRevokeInvite(id);
  const error = lastError(creating, approving, revoking);
  const busy = creating.isPending || approving.isPending || revoking.isPending;
  const [protect, setProtect] = useState(true);
  const [passphrase, setPassphrase] = useState(newPassphrase);
  // Held by this page alone, never in the query cache: the server gives the
  // token out only in this answer, and the page shows it only until dismissed.
  const [created, setCreated] = useState<(InviteCreated & { passphrase: string }) | null>(null);

  const create = (e: FormEvent) => {
    e.preventDefault();
    const given = protect ? passphrase : '';
    creating.mutate(given, {
      onSuccess: (r) => {
        setCreated({ ...r, passphrase: given });
        setPassphrase(newPassphrase());
      },
    });
  };
  return (
    <Section title="Invitations">
      {created ? (
        <InviteOnce
          created={created}
          onRevoke={() => revoking.mutate(created.invite_id, { onSuccess: () => setCreated(null) })}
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
                      <Button size="xs" onClick={() => approving.mutate(i.id)} aria-label={`Approve ${org}`}>
                        Approve
                      </Button>
                      <Button size="xs" variant="default" onClick={() => revoking.mutate(i.id)} aria-label={`Revoke the invitation of ${org}`}>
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
