// Picks one of the organisation's campaigns by name. The campaign list route
// has no search: the most recently changed campaigns it answers (its largest
// page) are narrowed here by the text typed. Answers the campaign's id.
import { useState } from 'react';
import { SearchPicker } from '@/components/SearchPicker';
import { useCampaignNames } from '../hooks';

export function CampaignPicker(p: { label: string; value: string | null; onChange: (id: string | null) => void; w?: number }) {
  const [q, setQ] = useState('');
  const found = useCampaignNames();
  const options = (found.data?.rows ?? [])
    .filter((c) => !q || c.name.toLowerCase().includes(q.toLowerCase()))
    .slice(0, 50)
    .map((c) => ({ value: c.id, label: `${c.name} · ${c.id.slice(0, 8)}` }));
  return (
    <SearchPicker
      label={p.label}
      placeholder="Search by name"
      value={p.value}
      onChange={p.onChange}
      onQuery={setQ}
      options={options}
      found={found}
      nothing="No campaign of that name"
      w={p.w}
    />
  );
}
