// How the pages write times: in the browser's locale, and "—" for a time the
// server left unset (absent, empty, or the zero time that Go-style records
// carry, 0001-01-01T00:00:00Z) or that is no time at all.
export const UNSET = '—';

function instant(t: string | null | undefined): Date | null {
  if (!t || t.startsWith('0001-01-01')) return null;
  const d = new Date(t);
  return Number.isNaN(d.getTime()) || d.getUTCFullYear() <= 1 ? null : d;
}

// Date and time; `none` stands in for an unset time.
export function when(t: string | null | undefined, none = UNSET): string {
  return instant(t)?.toLocaleString() ?? none;
}

// The date alone.
export function day(t: string | null | undefined, none = UNSET): string {
  return instant(t)?.toLocaleDateString() ?? none;
}
