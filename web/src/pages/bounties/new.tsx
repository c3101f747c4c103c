// Posting a bounty, with the price the server will take shown as the form changes.
import { Button, Checkbox, Group, Select, Stack, Text, TextInput, Textarea, Title } from '@mantine/core';
import { useRouter } from 'next/router';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { type NewBounty, nqx, priceOf } from '@/areas/bounties/api';
import { useCreateBounty, usePricing } from '@/areas/bounties/hooks';
import { ErrorNote } from '@/components/ErrorNote';

const START: NewBounty = {
  title: '',
  description: '',
  tlp: 'white',
  engine: 'yara',
  target_os: 'windows',
  visibility: 'public',
  deadline: '',
  high_priority: false,
};

export default function NewBountyPage() {
  const me = useRequireSession();
  const router = useRouter();
  const pricing = usePricing();
  const create = useCreateBounty();
  const [b, setB] = useState<NewBounty>(START);
  const set = <K extends keyof NewBounty>(k: K) => (v: NewBounty[K]) => setB((x) => ({ ...x, [k]: v }));
  if (!me) return null;
  const price = pricing.data ? priceOf(pricing.data, b.tlp, b.engine, b.high_priority) : undefined;
  return (
    <Stack maw={640}>
      <Title order={1} size="h2">
        Post a bounty
      </Title>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          create.mutate(b, { onSuccess: (made) => void router.push(`/bounties/${made.id}/`) });
        }}
      >
        <Stack>
          <TextInput label="Title" required value={b.title} onChange={(e) => set('title')(e.currentTarget.value)} />
          <Textarea label="Description" value={b.description} onChange={(e) => set('description')(e.currentTarget.value)} />
          <Group grow>
            <Select label="TLP" data={['white', 'green', 'amber', 'red']} value={b.tlp} onChange={(v) => set('tlp')(v ?? 'white')} />
            <Select label="Engine" data={['yara', 'snort', 'sigma']} value={b.engine} onChange={(v) => set('engine')(v ?? 'yara')} />
          </Group>
          <Group grow>
            <Select
              label="Target OS"
              data={['windows', 'linux', 'macos', 'android', 'ios', 'cross_platform']}
              value={b.target_os}
              onChange={(v) => set('target_os')(v ?? 'windows')}
            />
            <Select label="Visibility" data={['public', 'private']} value={b.visibility} onChange={(v) => set('visibility')(v ?? 'public')} />
          </Group>
          <TextInput label="Deadline (YYYY-MM-DD)" value={b.deadline} onChange={(e) => set('deadline')(e.currentTarget.value)} />
          <Checkbox label="High priority" checked={b.high_priority} onChange={(e) => set('high_priority')(e.currentTarget.checked)} />
          <Text fw={600} data-testid="live-price">
            Price: {price === undefined ? '…' : nqx(price)}
          </Text>
          <ErrorNote error={create.error} />
          <Group>
            <Button type="submit" loading={create.isPending}>
              Post and hold the price in escrow
            </Button>
          </Group>
        </Stack>
      </form>
    </Stack>
  );
}
