// The keyboard shortcuts of every signed-in page: "/" moves to the page's
// search field (the graph's search on a page without one), "?" lists the
// shortcuts. Keys typed into a field are the field's own.
import { Kbd, Modal, Table } from '@mantine/core';
import { useRouter } from 'next/router';
import { useEffect, useRef, useState } from 'react';

export const SHORTCUTS: [string, string][] = [
  ['/', 'Search'],
  ['?', 'Show the keyboard shortcuts'],
  ['Esc', 'Close a dialog or menu'],
  ['Tab', 'Move to the next control; the first one skips to the content'],
];

const SEARCH = 'input[data-search]';

function typing(t: EventTarget | null): boolean {
  if (!(t instanceof HTMLElement)) return false;
  return t.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(t.tagName);
}

function focusSearch(): boolean {
  const field = document.querySelector<HTMLInputElement>(SEARCH);
  if (!field) return false;
  field.focus();
  field.select();
  return true;
}

export function Shortcuts() {
  const router = useRouter();
  const [open, setOpen] = useState(false);
  // Set when "/" went to the graph page for its search field.
  const searchOnArrival = useRef(false);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey || typing(e.target)) return;
      if (document.querySelector('[role=dialog]') && e.key !== 'Escape') return;
      if (e.key === '/') {
        e.preventDefault();
        if (!focusSearch()) {
          searchOnArrival.current = true;
          void router.push('/graph/');
        }
      } else if (e.key === '?') {
        e.preventDefault();
        setOpen(true);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [router]);

  useEffect(() => {
    if (!searchOnArrival.current) return;
    searchOnArrival.current = false;
    // The page draws its field once its data has come.
    let tries = 0;
    const timer = window.setInterval(() => {
      if (focusSearch() || ++tries > 50) window.clearInterval(timer);
    }, 100);
    return () => window.clearInterval(timer);
  }, [router.asPath]);

  return (
    <Modal opened={open} onClose={() => setOpen(false)} title="Keyboard shortcuts" closeButtonProps={{ 'aria-label': 'Close' }}>
      <Table data-testid="shortcuts">
        <Table.Tbody>
          {SHORTCUTS.map(([key, what]) => (
            <Table.Tr key={key}>
              <Table.Td w={80}>
                <Kbd>{key}</Kbd>
              </Table.Td>
              <Table.Td>{what}</Table.Td>
            </Table.Tr>
          ))}
        </Table.Tbody>
      </Table>
    </Modal>
  );
}
