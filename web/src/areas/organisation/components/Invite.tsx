// Inviting a person by e-mail: the answer's link is shown once, with a copy
// button, for the administrator to pass on.
import { Button, Code, CopyButton, Group, NativeSelect, Stack, Text, TextInput } from '@mantine/core';
import { useState, type FormEvent } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { Section } from '@/components/Section';
import { useInvite } from '../hooks';

const INVITE_ROLES = [
  { value: 'operator', label: 'Operator' },
  { value: 'researcher', label: 'Researcher' },
  { value: 'admin', label: 'Platform administrator' },
];

export function Invite() {
  const [email, setEmail] = useState('');
  const [role, setRole] = useState('operator');
  const invite = useInvite();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    invite.mutate({ email: email.trim(), role }, { onSuccess: () => setEmail('') });
  };
  const sent = invite.data;
  return (
    <Section title="Invite a member">
      <form onSubmit={submit}>
        <Group align="end">
          <TextInput label="E-mail of the invitee" type="email" value={email} onChange={(e) => setEmail(e.currentTarget.value)} required w={300} />
          <NativeSelect label="Role" value={role} onChange={(e) => setRole(e.currentTarget.value)} data={INVITE_ROLES} />
          <Button type="submit" loading={invite.isPending} disabled={!email.trim()}>
            Invite
          </Button>
        </Group>
      </form>
      <ErrorNote error={invite.error} />
      {sent && (
        <Stack gap={4} data-testid="invite-link" role="status">
          <Text size="sm">
            Invitation for {sent.invitee_email}: {sent.note}
          </Text>
          <Group gap="xs" wrap="nowrap">
            <Code style={{ overflowWrap: 'anywhere' }}>{sent.invite_link}</Code>
            <CopyButton value={sent.invite_link}>
              {({ copied, copy }) => (
                <Button size="xs" variant="default" onClick={copy}>
                  {copied ? 'Copied' : 'Copy link'}
                </Button>
              )}
            </CopyButton>
          </Group>
        </Stack>
      )}
    </Section>
  );
}
