// Picks a node by searching the server's node list (at most a short page of
// matches at a time), optionally of one type; answers the picked node's id
// and its title.
import { useState } from 'react';
import { SearchPicker } from '@/components/SearchPicker';
import { nodeTitle } from '@/lib/graph';
import { useNodeMatches } from '../hooks';

export function NodePicker(p: { label: string; type?: string; value: string | null; onChange: (id: string | null, title?: string) => void; exclude?: string; w?: number }) {
  const [q, setQ] = useState('');
  const found = useNodeMatches(q, p.type);
  const options = (found.data ?? [])
    .filter((n) => n.id !== p.exclude)
    .map((n) => ({ value: n.id, label: `${nodeTitle(n)} · ${n.type_name ?? ''} · ${n.id.slice(0, 8)}` }));
  return (
    <SearchPicker
      label={p.label}
      placeholder="Search by name or value"
      value={p.value}
      onChange={(id) => {
        const n = found.data?.find((f) => f.id === id);
        p.onChange(id, n ? nodeTitle(n) : undefined);
      }}
      onQuery={setQ}
      options={options}
      found={found}
      nothing="No node matches"
      w={p.w}
    />
  );
}
