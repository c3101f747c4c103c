// A drop-down whose options the server finds: the text typed is the search
// (the caller asks a list route with it), the options are what the route
// answered, and picking one answers its id. Once an option is picked the box
// shows its label, which is not a search: the query is then empty.
import { Select } from '@mantine/core';
import { useDebouncedValue } from '@mantine/hooks';
import { useEffect, useState } from 'react';

export interface PickerOption {
  value: string;
  label: string;
}

export function SearchPicker(p: {
  label: string;
  placeholder: string;
  value: string | null;
  onChange: (id: string | null) => void;
  // The search to ask the route for, debounced.
  onQuery: (q: string) => void;
  options: PickerOption[];
  // The read of the options: while it runs, and how it failed.
  found: { isFetching: boolean; error: Error | null };
  nothing: string;
  required?: boolean;
  w?: number;
}) {
  const [search, setSearch] = useState('');
  const [picked, setPicked] = useState('');
  const [q] = useDebouncedValue(search === picked ? '' : search.trim(), 250);
  const { onQuery } = p;
  useEffect(() => onQuery(q), [q, onQuery]);
  return (
    <Select
      label={p.label}
      placeholder={p.placeholder}
      searchable
      clearable
      required={p.required}
      data={p.options}
      value={p.value}
      onChange={(id) => {
        setPicked(p.options.find((o) => o.value === id)?.label ?? '');
        p.onChange(id);
      }}
      searchValue={search}
      onSearchChange={setSearch}
      // The server has searched already; the label shown is not searched again.
      filter={({ options }) => options}
      nothingFoundMessage={p.found.isFetching ? 'Searching…' : (p.found.error?.message ?? p.nothing)}
      w={p.w ?? 380}
    />
  );
}
