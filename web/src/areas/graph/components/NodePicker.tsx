// Picks a node by searching the server's node list (at most a short page of
// matches at a time), optionally of one type; answers the picked node's id.
import { Select } from '@mantine/core';
import { useDebouncedValue } from '@mantine/hooks';
import { useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { nodeTitle } from '@/lib/graph';
import { graph, graphKeys } from '../api';

const MATCHES = 20;

export function NodePicker(p: { label: string; type?: string; value: string | null; onChange: (id: string | null) => void; exclude?: string; w?: number }) {
  const [search, setSearch] = useState('');
  const [q] = useDebouncedValue(search.trim(), 250);
  const found = useQuery({
    queryKey: graphKeys.nodeList(`pick:${q}`, p.type ?? null),
    queryFn: () => graph.nodes(q, p.type, MATCHES),
  });
  const options = (found.data ?? [])
    .filter((n) => n.id !== p.exclude)
    .map((n) => ({ value: n.id, label: `${nodeTitle(n)} · ${n.type_name ?? ''} · ${n.id.slice(0, 8)}` }));
  return (
    <Select
      label={p.label}
      placeholder="Search by name or value"
      searchable
      clearable
      data={options}
      value={p.value}
      onChange={p.onChange}
      searchValue={search}
      onSearchChange={setSearch}
      filter={({ options: o }) => o}
      nothingFoundMessage={found.isFetching ? 'Searching…' : 'No node matches'}
      w={p.w ?? 380}
    />
  );
}
