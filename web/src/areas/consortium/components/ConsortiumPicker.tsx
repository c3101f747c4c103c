// Picks one of the consortia the organisation belongs to, by name (the list
// route answers them all); answers the consortium's id and name.
import { Select } from '@mantine/core';
import { useConsortia } from '../hooks';

export function ConsortiumPicker(p: { label: string; value: string | null; onChange: (id: string | null, name?: string) => void; w?: number; required?: boolean }) {
  const list = useConsortia();
  const options = (list.data ?? []).map((c) => ({ value: c.id, label: c.name }));
  return (
    <Select
      label={p.label}
      placeholder={list.isLoading ? 'Loading…' : 'Search by name'}
      searchable
      clearable
      required={p.required}
      data={options}
      value={p.value}
      onChange={(id) => p.onChange(id, list.data?.find((c) => c.id === id)?.name)}
      nothingFoundMessage={list.error ? list.error.message : 'The organisation belongs to no consortium of that name'}
      w={p.w ?? 300}
    />
  );
}
