// The tenant's feed settings: the master switch and interval, each feed's
// switch and key (a key is only ever written, never shown: the form says
// whether one is set), and the TAXII collection.
import { Badge, Button, Group, NumberInput, Paper, PasswordInput, Select, Stack, Switch, Text, TextInput, Title } from '@mantine/core';
import { useState, type FormEvent } from 'react';
import type { FeedConfig, FeedPatch } from '@/areas/feeds/api';
import { useUpdateFeedConfig } from '@/areas/feeds/hooks';
import { ErrorNote } from '@/components/ErrorNote';

type KeyedFeed = {
  label: string;
  enabled: 'threatfox_enabled' | 'urlhaus_enabled' | 'malwarebazaar_enabled' | 'otx_enabled';
  configured: 'threatfox_configured' | 'urlhaus_configured' | 'malwarebazaar_configured' | 'otx_configured';
  key: 'threatfox_api_key' | 'urlhaus_api_key' | 'malwarebazaar_api_key' | 'alienvault_otx_api_key';
};

const KEYED: KeyedFeed[] = [
  { label: 'ThreatFox', enabled: 'threatfox_enabled', configured: 'threatfox_configured', key: 'threatfox_api_key' },
  { label: 'URLhaus', enabled: 'urlhaus_enabled', configured: 'urlhaus_configured', key: 'urlhaus_api_key' },
  { label: 'MalwareBazaar', enabled: 'malwarebazaar_enabled', configured: 'malwarebazaar_configured', key: 'malwarebazaar_api_key' },
  { label: 'AlienVault OTX', enabled: 'otx_enabled', configured: 'otx_configured', key: 'alienvault_otx_api_key' },
];

function KeyState({ set }: { set: boolean }) {
  // Dark shades keep white text readable.
  return set ? <Badge color="teal.9">Key set</Badge> : <Badge color="gray.7">No key</Badge>;
}

export function FeedSettings({ config }: { config: FeedConfig }) {
  const update = useUpdateFeedConfig();
  const [patch, setPatch] = useState<FeedPatch>({});
  const [saved, setSaved] = useState('');
  const value = <K extends keyof FeedPatch>(k: K, fallback: NonNullable<FeedPatch[K]>) => (patch[k] ?? fallback) as NonNullable<FeedPatch[K]>;
  const set = (p: FeedPatch) => {
    setSaved('');
    setPatch((old) => ({ ...old, ...p }));
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    update.mutate(patch, {
      onSuccess: () => {
        setPatch({});
        setSaved('Feed settings saved.');
      },
    });
  };
  return (
    <Paper withBorder p="md" component="form" onSubmit={submit} aria-label="Feed settings">
      <Stack>
        <Title order={2} size="h4">
          Settings
        </Title>
        <Group align="end">
          <Switch
            label="Poll the feeds on schedule"
            checked={value('feeds_enabled', config.feeds_enabled)}
            onChange={(e) => set({ feeds_enabled: e.currentTarget.checked })}
          />
          <NumberInput
            label="Minutes between polls"
            min={1}
            max={1440}
            w={200}
            value={value('feed_poll_interval_min', config.feed_poll_interval_min)}
            onChange={(v) => set({ feed_poll_interval_min: typeof v === 'number' ? v : Number(v) || 1 })}
          />
        </Group>
        {KEYED.map((f) => (
          <Group key={f.key} align="end" data-testid={`feed-${f.enabled}`}>
            <Switch
              label={f.label}
              w={180}
              checked={value(f.enabled, config[f.enabled])}
              onChange={(e) => set({ [f.enabled]: e.currentTarget.checked })}
            />
            <PasswordInput
              label={`${f.label} key`}
              placeholder={config[f.configured] ? 'leave empty to keep the key' : 'no key set'}
              w={320}
              value={value(f.key, '')}
              onChange={(e) => set({ [f.key]: e.currentTarget.value })}
              autoComplete="off"
            />
            <KeyState set={config[f.configured]} />
          </Group>
        ))}
        <Title order={3} size="h5">
          TAXII 2.1 collection
        </Title>
        <Switch
          label="Poll the TAXII collection"
          checked={value('taxii_enabled', config.taxii_enabled)}
          onChange={(e) => set({ taxii_enabled: e.currentTarget.checked })}
        />
        <Group align="end">
          <TextInput
            label="API root address"
            w={360}
            value={value('taxii_server_url', config.taxii_server_url)}
            onChange={(e) => set({ taxii_server_url: e.currentTarget.value })}
          />
          <TextInput
            label="Collection id"
            w={260}
            value={value('taxii_collection', config.taxii_collection)}
            onChange={(e) => set({ taxii_collection: e.currentTarget.value })}
          />
        </Group>
        <Group align="end">
          <Select
            label="Authentication"
            w={180}
            data={[
              { value: '', label: 'none' },
              { value: 'basic', label: 'basic' },
              { value: 'bearer', label: 'bearer' },
            ]}
            value={value('taxii_auth_type', config.taxii_auth_type)}
            onChange={(v) => set({ taxii_auth_type: v ?? '' })}
            allowDeselect={false}
          />
          <PasswordInput
            label="Credential"
            description="user:password for basic, the token for bearer"
            w={320}
            value={value('taxii_credential', '')}
            onChange={(e) => set({ taxii_credential: e.currentTarget.value })}
            autoComplete="off"
          />
        </Group>
        <Group>
          <Button type="submit" loading={update.isPending}>
            Save feed settings
          </Button>
          {saved && (
            <Text size="sm" role="status" data-testid="feed-saved">
              {saved}
            </Text>
          )}
        </Group>
        <ErrorNote error={update.error} />
      </Stack>
    </Paper>
  );
}
