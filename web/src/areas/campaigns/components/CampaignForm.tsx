// The fields of a campaign. Saving sends every field: the server replaces
// them all, so what is left empty here is cleared.
import { Button, Checkbox, Group, Select, Stack, TextInput, Textarea } from '@mantine/core';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import type { CampaignFields } from '../api';

export const EMPTY_CAMPAIGN: CampaignFields = {
  name: '',
  description: '',
  objective: '',
  impact: 'unknown',
  query: '',
  tlp: 'white',
  targeted: false,
  active: true,
};

export function CampaignForm({
  initial,
  busy,
  error,
  saveLabel,
  onSave,
  onCancel,
}: {
  initial: CampaignFields;
  busy: boolean;
  error: unknown;
  saveLabel: string;
  onSave: (f: CampaignFields) => void;
  onCancel?: () => void;
}) {
  const [f, setF] = useState<CampaignFields>(initial);
  const text = (k: keyof CampaignFields) => (e: { currentTarget: { value: string } }) => {
    const v = e.currentTarget.value;
    setF((o) => ({ ...o, [k]: v }));
  };
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        onSave(f);
      }}
    >
      <Stack>
        <TextInput label="Name" value={f.name} onChange={text('name')} required />
        <Textarea label="Description" value={f.description} onChange={text('description')} autosize minRows={2} />
        <TextInput label="Objective" value={f.objective} onChange={text('objective')} />
        <Group grow>
          <Select
            label="Impact"
            data={['critical', 'high', 'medium', 'low', 'unknown']}
            value={f.impact}
            onChange={(v) => setF((o) => ({ ...o, impact: v ?? 'unknown' }))}
            allowDeselect={false}
          />
          <Select
            label="TLP"
            data={['white', 'green', 'amber', 'red']}
            value={f.tlp}
            onChange={(v) => setF((o) => ({ ...o, tlp: v ?? 'white' }))}
            allowDeselect={false}
          />
        </Group>
        <TextInput label="Query" value={f.query} onChange={text('query')} />
        <Group>
          <Checkbox label="Targeted" checked={f.targeted} onChange={(e) => setF((o) => ({ ...o, targeted: e.currentTarget.checked }))} />
          <Checkbox label="Active" checked={f.active} onChange={(e) => setF((o) => ({ ...o, active: e.currentTarget.checked }))} />
        </Group>
        <ErrorNote error={error} />
        <Group>
          <Button type="submit" loading={busy}>
            {saveLabel}
          </Button>
          {onCancel && (
            <Button variant="default" onClick={onCancel}>
              Cancel
            </Button>
          )}
        </Group>
      </Stack>
    </form>
  );
}
