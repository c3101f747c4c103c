// The organisation's logo (a preview of the chosen file before it is sent,
// then the saved one), the default governance of new clusters, and the
// publishing settings. The server decides who may change each; its refusal
// is shown beside the control.
import { Button, FileInput, Group, Image, NativeSelect, Stack, Switch, Text, TextInput, Textarea } from '@mantine/core';
import { useEffect, useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { Section } from '@/components/Section';
import type { PublishingConfig } from '../api';
import { useClusterSettings, usePublishing, useSetClusterMode, useSetPublishing, useUploadLogo } from '../hooks';

// A data: address: the page's policy admits images from the server and data:
// addresses only.
function readAsDataUrl(f: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(f);
  });
}

export function Logo({ current }: { current: string | undefined }) {
  const [file, setFile] = useState<File | null>(null);
  const [preview, setPreview] = useState('');
  const upload = useUploadLogo();
  useEffect(() => {
    setPreview('');
    if (file) void readAsDataUrl(file).then(setPreview, () => setPreview(''));
  }, [file]);
  const shown = preview || current;
  return (
    <Section title="Logo">
      <Group align="end">
        {shown ? (
          <Image src={shown} alt={preview ? 'Preview of the chosen logo' : 'The organisation logo'} h={64} w="auto" fit="contain" data-testid="logo" />
        ) : (
          <Text c="dimmed">No logo yet: choose a PNG, JPEG or WebP image of at most 5 MB.</Text>
        )}
        <FileInput label="Logo image" accept="image/png,image/jpeg,image/webp,image/gif" value={file} onChange={setFile} clearable clearButtonProps={{ 'aria-label': 'Clear the chosen logo' }} w={260} />
        <Button
          disabled={!file}
          loading={upload.isPending}
          onClick={() => file && upload.mutate(file, { onSuccess: () => setFile(null) })}
        >
          Upload logo
        </Button>
      </Group>
      {upload.data && (
        <Text role="status" size="sm" data-testid="logo-note">
          Saved: {upload.data.content_type}, {upload.data.size_bytes} bytes.
        </Text>
      )}
      <ErrorNote error={upload.error} />
    </Section>
  );
}

const MODES = [
  { value: 'open', label: 'Open' },
  { value: 'members-only', label: 'Members only' },
  { value: 'review-required', label: 'Review required' },
];

export function ClusterSettings() {
  const cluster = useClusterSettings();
  const set = useSetClusterMode();
  return (
    <Section title="Cluster settings">
      <ErrorNote error={cluster.error} />
      {cluster.data && (
        <NativeSelect
          label="Governance of new clusters"
          value={cluster.data.default_cluster_mode}
          data={MODES}
          onChange={(e) => set.mutate(e.currentTarget.value)}
          w={260}
        />
      )}
      <ErrorNote error={set.error} />
    </Section>
  );
}

const POLICIES = [
  { value: 'disabled', label: 'Disabled' },
  { value: 'requires_approval', label: 'Requires approval' },
  { value: 'auto_approve', label: 'Approved automatically' },
];
const ATTRIBUTION = [
  { value: 'username', label: 'By user name' },
  { value: 'code', label: 'By code' },
];

type Editable = Pick<PublishingConfig, 'publishing_policy' | 'slug' | 'bio' | 'website' | 'ingest_auto_approve' | 'attribution_policy'>;

export function Publishing() {
  const cfg = usePublishing();
  const save = useSetPublishing();
  const [f, setF] = useState<Editable | null>(null);
  useEffect(() => {
    if (cfg.data) {
      const { publishing_policy, slug, bio, website, ingest_auto_approve, attribution_policy } = cfg.data;
      setF({ publishing_policy, slug, bio, website, ingest_auto_approve, attribution_policy });
    }
  }, [cfg.data]);
  const text = (k: 'slug' | 'bio' | 'website') => (e: React.ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) =>
    f && setF({ ...f, [k]: e.currentTarget.value });
  return (
    <Section title="Publishing">
      <ErrorNote error={cfg.error} />
      {f && (
        <Stack gap="xs" maw={520}>
          <NativeSelect label="Publishing policy" value={f.publishing_policy || 'disabled'} data={POLICIES} onChange={(e) => setF({ ...f, publishing_policy: e.currentTarget.value })} />
          <NativeSelect label="Attribution" value={f.attribution_policy || 'username'} data={ATTRIBUTION} onChange={(e) => setF({ ...f, attribution_policy: e.currentTarget.value })} />
          <TextInput label="Public slug" value={f.slug} onChange={text('slug')} />
          <TextInput label="Website" value={f.website} onChange={text('website')} />
          <Textarea label="Public description" value={f.bio} onChange={text('bio')} autosize minRows={2} />
          <Switch label="Approve imported nodes automatically" checked={f.ingest_auto_approve} onChange={(e) => setF({ ...f, ingest_auto_approve: e.currentTarget.checked })} />
          <Group>
            <Button onClick={() => save.mutate(f)} loading={save.isPending}>
              Save publishing settings
            </Button>
            {save.isSuccess && (
              <Text role="status" size="sm">
                Saved.
              </Text>
            )}
          </Group>
          <ErrorNote error={save.error} />
        </Stack>
      )}
    </Section>
  );
}
