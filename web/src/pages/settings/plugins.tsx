// The tenant's plug-ins (users who may manage them): its own Lua scripts and
// WebAssembly modules with their editor and test panel, and the built-ins
// with their sources.
import { Button, Group, Stack, Text, Title } from '@mantine/core';
import { useState } from 'react';
import { can, useRequireSession } from '@/areas/account/hooks';
import type { PluginView } from '@/areas/plugins/api';
import { BundledList } from '@/areas/plugins/components/BundledList';
import { PluginEditor } from '@/areas/plugins/components/PluginEditor';
import { PluginList } from '@/areas/plugins/components/PluginList';
import { useBundledPlugins, usePlugins } from '@/areas/plugins/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { Section } from '@/components/Section';

export default function Plugins() {
  const me = useRequireSession();
  const allowed = !!me && can(me, 'can_manage_plugins');
  const list = usePlugins(allowed);
  const bundled = useBundledPlugins(allowed);
  // null: no editor; 'new': a new plug-in; else the plug-in being changed.
  const [editing, setEditing] = useState<PluginView | 'new' | null>(null);
  if (!me) return null;
  if (!allowed) return <Text role="alert">You are not permitted to manage plug-ins.</Text>;
  return (
    <Stack maw={1100}>
      <Group justify="space-between">
        <Title order={1} size="h2">
          Plug-ins
        </Title>
        {editing === null && <Button onClick={() => setEditing('new')}>New plug-in</Button>}
      </Group>
      {editing !== null && (
        <PluginEditor key={editing === 'new' ? 'new' : editing.id} plugin={editing === 'new' ? undefined : editing} onDone={() => setEditing(null)} />
      )}
      <Section title="Your plug-ins">
        <ErrorNote error={list.error} />
        {list.data ? <PluginList plugins={list.data.plugins} onEdit={setEditing} /> : !list.error && <Text role="status">Loading…</Text>}
      </Section>
      <Section title="Built-in plug-ins">
        <ErrorNote error={bundled.error} />
        {bundled.data && <BundledList plugins={bundled.data.plugins} />}
      </Section>
    </Stack>
  );
}
