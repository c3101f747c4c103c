// The confirmation of a change that cannot be taken back.
import { Button, Group, Modal, Stack } from '@mantine/core';
import type { ReactNode } from 'react';

export function Confirm(p: { open: boolean; title: string; action: string; busy: boolean; onClose: () => void; onConfirm: () => void; children: ReactNode }) {
  return (
    <Modal opened={p.open} onClose={p.onClose} title={p.title}>
      <Stack>
        {p.children}
        <Group justify="end">
          <Button variant="default" onClick={p.onClose}>
            Cancel
          </Button>
          <Button color="red" onClick={p.onConfirm} loading={p.busy}>
            {p.action}
          </Button>
        </Group>
      </Stack>
    </Modal>
  );
}
