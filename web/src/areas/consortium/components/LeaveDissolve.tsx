// Ending the organisation's part in a consortium: a member leaves, the owner
// dissolves it.
import { Text, Textarea } from '@mantine/core';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import type { Consortium } from '@/lib/types';
import { useDissolve, useLeave } from '../hooks';
import { members } from '../model';
import { Confirm } from './Section';

export function Leave({ c, open, onClose }: { c: Consortium; open: boolean; onClose: () => void }) {
  const leaving = useLeave(c.id);
  const [reason, setReason] = useState('');
  return (
    <Confirm open={open} title={`Leave ${c.name}?`} action="Leave" busy={leaving.isPending} onClose={onClose} onConfirm={() => leaving.mutate(reason.trim())}>
      <Text size="sm">
        Your organisation&apos;s insights leave the consortium; nodes it shared stay. Coming back needs a new invitation.
      </Text>
      <Textarea label="Reason (optional)" value={reason} onChange={(e) => setReason(e.currentTarget.value)} autosize minRows={2} />
      <ErrorNote error={leaving.error} />
    </Confirm>
  );
}

export function Dissolve({ c, open, onClose }: { c: Consortium; open: boolean; onClose: () => void }) {
  const dissolving = useDissolve(c.id);
  const others = members(c).filter((m) => m.role !== 'owner').length;
  return (
    <Confirm open={open} title={`Dissolve ${c.name}?`} action="Dissolve" busy={dissolving.isPending} onClose={onClose} onConfirm={() => dissolving.mutate(undefined)}>
      <Text size="sm">
        The consortium, its memberships and its invitations are deleted; its signed ledger stays.
        {others > 0 && ` It still has ${others} other member${others > 1 ? 's' : ''}: remove them first.`}
      </Text>
      <ErrorNote error={dissolving.error} />
    </Confirm>
  );
}
