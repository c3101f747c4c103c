import { Badge } from '@mantine/core';

// Background and text of each level, chosen for a contrast of at least 4.5:1.
const LOOK: Record<string, [string, string]> = {
  white: ['#ffffff', '#212529'],
  green: ['#237032', '#ffffff'],
  amber: ['#ffc000', '#000000'],
  red: ['#c92a2a', '#ffffff'],
};

export function TlpBadge({ tlp }: { tlp?: string }) {
  const t = tlp || 'white';
  const [bg, fg] = LOOK[t] ?? LOOK.white;
  return (
    <Badge color={bg} c={fg} variant="filled" style={{ border: '1px solid #495057', flexShrink: 0, overflow: 'visible' }}>
      TLP:{t.toUpperCase()}
    </Badge>
  );
}
