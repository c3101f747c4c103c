import { Badge } from '@mantine/core';
import { VISIBILITIES } from '../model';
import type { Visibility } from '@/lib/types';

// How a tenant enters the consortium.
export function VisibilityBadge({ v }: { v: Visibility | undefined }) {
  const known = VISIBILITIES.find((x) => x.value === v);
  return (
    <Badge variant="outline" color="dark">
      {known?.label ?? v ?? 'Private'}
    </Badge>
  );
}
