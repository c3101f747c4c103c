// The editor of an insight's texts, with a preview of the report as Markdown.
import { Button, Group, Select, SimpleGrid, Stack, Tabs, TextInput, Textarea } from '@mantine/core';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import type { InsightTexts } from '../api';
import { Markdown } from './Markdown';

const TLPS = ['white', 'green', 'amber', 'red'];
const IMPACTS = ['unknown', 'low', 'medium', 'high', 'critical'];

export function InsightEditor({
  initial,
  onSave,
  onCancel,
  busy,
  error,
  saveLabel,
}: {
  initial: InsightTexts;
  onSave: (t: InsightTexts) => void;
  onCancel?: () => void;
  busy: boolean;
  error: unknown;
  saveLabel: string;
}) {
  const [t, setT] = useState<InsightTexts>(initial);
  const set = (k: keyof InsightTexts) => (v: string) => setT((old) => ({ ...old, [k]: v }));
  return (
    <Stack>
      <TextInput label="Title" value={t.title ?? ''} onChange={(e) => set('title')(e.currentTarget.value)} required />
      <TextInput label="Summary" value={t.summary ?? ''} onChange={(e) => set('summary')(e.currentTarget.value)} />
      <SimpleGrid cols={3}>
        <Select label="TLP" data={TLPS} value={t.tlp || 'white'} onChange={(v) => set('tlp')(v ?? 'white')} allowDeselect={false} />
        <Select label="Impact" data={IMPACTS} value={t.impact || 'unknown'} onChange={(v) => set('impact')(v ?? 'unknown')} allowDeselect={false} />
        <TextInput label="Query" value={t.query ?? ''} onChange={(e) => set('query')(e.currentTarget.value)} />
      </SimpleGrid>
      <Tabs defaultValue="write">
        <Tabs.List>
          <Tabs.Tab value="write">Write</Tabs.Tab>
          <Tabs.Tab value="preview">Preview</Tabs.Tab>
        </Tabs.List>
        <Tabs.Panel value="write" pt="xs">
          <Textarea
            label="Report (Markdown)"
            autosize
            minRows={8}
            value={t.report ?? ''}
            onChange={(e) => set('report')(e.currentTarget.value)}
          />
        </Tabs.Panel>
        <Tabs.Panel value="preview" pt="xs">
          <Markdown text={t.report ?? ''} />
        </Tabs.Panel>
      </Tabs>
      <ErrorNote error={error} />
      <Group>
        <Button loading={busy} onClick={() => onSave(t)}>
          {saveLabel}
        </Button>
        {onCancel && (
          <Button variant="default" onClick={onCancel}>
            Cancel
          </Button>
        )}
      </Group>
    </Stack>
  );
}
