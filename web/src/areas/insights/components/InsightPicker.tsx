// Picks one of the organisation's own insights by searching the insight list
// (titles and summaries, on the server); answers the insight's id.
import { useState } from 'react';
import { SearchPicker } from '@/components/SearchPicker';
import { useInsightList } from '../hooks';

export function InsightPicker(p: { label: string; value: string | null; onChange: (id: string | null) => void; w?: number }) {
  const [q, setQ] = useState('');
  const found = useInsightList({ tlp: '', source: 'mine', form: '', q }, 0, true);
  const options = (found.data?.rows ?? []).map((i) => ({ value: i.id, label: `${i.title} · ${i.tlp} · ${i.id.slice(0, 8)}` }));
  return (
    <SearchPicker
      label={p.label}
      placeholder="Search titles and summaries"
      value={p.value}
      onChange={p.onChange}
      onQuery={setQ}
      options={options}
      found={found}
      nothing="No insight of the organisation matches"
      w={p.w}
    />
  );
}
