// The nodes selected in a list: rows picked one by one (across its pages), or
// every node the list's filters match (the rows' boxes then stay ticked until
// that is cleared). A change of the filters clears it.
import { useCallback, useMemo, useState } from 'react';
import type { BulkTarget } from './bulk';
import type { NodeListQuery } from './api';

export interface NodeSelection {
  picked: ReadonlySet<string>;
  all: boolean; // every node that matches
  has: (id: string) => boolean;
  toggle: (id: string, on: boolean) => void;
  togglePage: (ids: string[], on: boolean) => void;
  selectAll: () => void;
  clear: () => void;
  target: BulkTarget | null;
  count: number;
}

// `matching`: the list's filters and order (its page is ignored), or null for
// a list held whole in the page (`held`: a new one clears the selection);
// `total`: how many nodes it holds.
export function useNodeSelection(matching: NodeListQuery | null, total: number, held?: unknown): NodeSelection {
  const [picked, setPicked] = useState<ReadonlySet<string>>(new Set());
  const [all, setAll] = useState(false);
  const scope = matching ? JSON.stringify({ ...matching, page: 1 }) : held;
  const [seen, setSeen] = useState(scope);
  if (seen !== scope) {
    // Another search: what was selected no longer lies in the list.
    setSeen(scope);
    setPicked(new Set());
    setAll(false);
  }
  const toggle = useCallback((id: string, on: boolean) => {
    setAll(false);
    setPicked((s) => {
      const next = new Set(s);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });
  }, []);
  const togglePage = useCallback((ids: string[], on: boolean) => {
    setAll(false);
    setPicked((s) => {
      const next = new Set(s);
      for (const id of ids) {
        if (on) next.add(id);
        else next.delete(id);
      }
      return next;
    });
  }, []);
  const clear = useCallback(() => {
    setAll(false);
    setPicked(new Set());
  }, []);
  const selectAll = useCallback(() => setAll(true), []);
  return useMemo(() => {
    const target: BulkTarget | null = all
      ? matching
        ? { matching: { ...matching, page: 1 }, total }
        : null
      : picked.size > 0
        ? { ids: [...picked] }
        : null;
    return {
      picked,
      all,
      has: (id: string) => all || picked.has(id),
      toggle,
      togglePage,
      selectAll,
      clear,
      target,
      count: all ? total : picked.size,
    };
  }, [all, matching, picked, total, toggle, togglePage, selectAll, clear]);
}
