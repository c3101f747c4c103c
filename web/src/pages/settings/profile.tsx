// The signed-in user's own account: names and address (a new address is
// confirmed with the current password), the password, and the preferences.
import { Button, Loader, NativeSelect, PasswordInput, SimpleGrid, Stack, Switch, Text, TextInput, Title } from '@mantine/core';
import { useEffect, useState, type FormEvent } from 'react';
import { CURRENCIES, type Profile } from '@/areas/account/api';
import {
  useChangePassword, usePreferences, useRequireSession, useUpdatePreferences, useUpdateProfile,
} from '@/areas/account/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { Section } from '@/components/Section';

// The preferences the front end offers, with their labels.
const PREFERENCES: [string, string][] = [
  ['email_notifications', 'E-mail notifications'],
  ['notify_insight_activity', 'Notify me of insight activity on clusters I follow'],
  ['intel_digest', 'Intelligence digest'],
  ['bounty_alerts', 'Bounty alerts'],
  ['submission_updates', 'Submission updates'],
];

function Done({ text }: { text: string }) {
  return text ? (
    <Text role="status" c="teal.9" size="sm">
      {text}
    </Text>
  ) : null;
}

function NamesForm({ me }: { me: Profile }) {
  const update = useUpdateProfile();
  const [f, setF] = useState({
    first_name: me.first_name ?? '',
    last_name: me.last_name ?? '',
    display_name: me.display_name ?? '',
    preferred_currency: me.preferred_currency || 'NQX',
    email: me.email,
  });
  const [current, setCurrent] = useState('');
  const [done, setDone] = useState('');
  const emailChanges = f.email.trim() !== me.email;
  const set = (k: keyof typeof f) => (e: { currentTarget: { value: string } }) => setF({ ...f, [k]: e.currentTarget.value });
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setDone('');
    update.mutate(
      { ...f, email: f.email.trim(), current_password: emailChanges ? current : undefined },
      {
        onSuccess: () => {
          setCurrent('');
          setDone('Profile saved');
        },
      },
    );
  };
  return (
    <Section title="Profile">
      <form onSubmit={submit}>
        <Stack>
          <SimpleGrid cols={{ base: 1, sm: 2 }}>
            <TextInput label="First name" value={f.first_name} onChange={set('first_name')} />
            <TextInput label="Last name" value={f.last_name} onChange={set('last_name')} />
          </SimpleGrid>
          <TextInput label="Display name" value={f.display_name} onChange={set('display_name')} />
          <NativeSelect label="Preferred currency" data={CURRENCIES} value={f.preferred_currency} onChange={set('preferred_currency')} />
          <TextInput label="E-mail address" type="email" value={f.email} onChange={set('email')} required />
          {emailChanges && (
            <PasswordInput
              label="Current password"
              description="A new address is confirmed with your password."
              value={current}
              onChange={(e) => setCurrent(e.currentTarget.value)}
              required
            />
          )}
          <Button type="submit" loading={update.isPending} w="fit-content">
            Save profile
          </Button>
          <Done text={done} />
          <ErrorNote error={update.error} />
        </Stack>
      </form>
    </Section>
  );
}

function PasswordForm() {
  const change = useChangePassword();
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [again, setAgain] = useState('');
  const [done, setDone] = useState('');
  const mismatch = again !== '' && again !== next;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setDone('');
    if (mismatch) return;
    change.mutate(
      { current, next },
      {
        onSuccess: () => {
          setCurrent('');
          setNext('');
          setAgain('');
          setDone('Password changed');
        },
      },
    );
  };
  return (
    <Section title="Password">
      <form onSubmit={submit}>
        <Stack>
          <PasswordInput label="Current password" value={current} onChange={(e) => setCurrent(e.currentTarget.value)} required />
          <PasswordInput
            label="New password"
            description="At least 8 characters."
            value={next}
            onChange={(e) => setNext(e.currentTarget.value)}
            required
          />
          <PasswordInput
            label="New password again"
            value={again}
            onChange={(e) => setAgain(e.currentTarget.value)}
            error={mismatch ? 'The two new passwords differ' : undefined}
            required
          />
          <Button type="submit" loading={change.isPending} disabled={mismatch} w="fit-content">
            Change password
          </Button>
          <Done text={done} />
          <ErrorNote error={change.error} />
        </Stack>
      </form>
    </Section>
  );
}

function PreferencesForm() {
  const prefs = usePreferences(true);
  const update = useUpdatePreferences();
  const [shown, setShown] = useState<Record<string, unknown>>({});
  useEffect(() => {
    if (prefs.data) setShown(prefs.data);
  }, [prefs.data]);
  const toggle = (key: string, on: boolean) => {
    setShown({ ...shown, [key]: on });
    update.mutate({ [key]: on }, { onError: () => prefs.data && setShown(prefs.data) });
  };
  return (
    <Section title="Preferences">
      {prefs.isLoading && <Loader size="sm" aria-label="Loading preferences" />}
      <ErrorNote error={prefs.error} />
      {prefs.data && (
        <Stack gap="sm" data-testid="preferences">
          {PREFERENCES.map(([key, label]) => (
            <Switch key={key} label={label} checked={shown[key] === true} onChange={(e) => toggle(key, e.currentTarget.checked)} />
          ))}
        </Stack>
      )}
      <ErrorNote error={update.error} />
    </Section>
  );
}

export default function ProfilePage() {
  const me = useRequireSession();
  if (!me) return me === undefined ? <Loader aria-label="Loading" /> : null;
  return (
    <Stack maw={960}>
      <Title order={1} size="h2">
        Account
      </Title>
      <SimpleGrid cols={{ base: 1, md: 2 }}>
        <NamesForm key={me.email} me={me} />
        <Stack>
          <PasswordForm />
          <PreferencesForm />
        </Stack>
      </SimpleGrid>
    </Stack>
  );
}
