// Exports written to a file as they are fetched, page by page: the rows of
// one page are turned into text, written, and let go before the next page is
// asked for. Where the browser lets the page write a file the user picks, the
// pages go straight to it; elsewhere each page is handed to the browser as a
// blob of its own (which it keeps out of the page) and the blobs are saved
// together as one download at the end.
import { saveFile } from './download';

export interface Sink {
  write: (chunk: string) => Promise<void>;
  close: () => Promise<void>;
  abort: () => Promise<void>;
}

interface Writable {
  write: (data: string) => Promise<void>;
  close: () => Promise<void>;
  abort: () => Promise<void>;
}
interface Picker {
  showSaveFilePicker?: (o: { suggestedName: string; types?: { description: string; accept: Record<string, string[]> }[] }) => Promise<{ createWritable: () => Promise<Writable> }>;
}

// Opens the file to export into; called first in the click that asks for the
// export, while the browser still counts the click as the user's. Answers
// null when the user closed the file picker.
export async function openSink(name: string, type: string): Promise<Sink | null> {
  const picker = (window as unknown as Picker).showSaveFilePicker;
  if (picker) {
    const ext = name.slice(name.lastIndexOf('.'));
    let handle;
    try {
      handle = await picker({ suggestedName: name, types: [{ description: name, accept: { [type]: [ext] } }] });
    } catch (e) {
      if (e instanceof DOMException && e.name === 'AbortError') return null;
      throw e;
    }
    const out = await handle.createWritable();
    return { write: (c) => out.write(c), close: () => out.close(), abort: () => out.abort() };
  }
  let parts: Blob[] = [];
  return {
    write: async (c) => {
      parts.push(new Blob([c], { type }));
    },
    close: async () => {
      saveFile(new Blob(parts, { type }), name);
      parts = [];
    },
    abort: async () => {
      parts = [];
    },
  };
}

export interface ExportOptions<T> {
  name: string;
  type: string;
  pages: AsyncIterable<T[]>;
  head?: string;
  row: (r: T, first: boolean) => string;
  foot?: (rows: number) => string;
  onProgress?: (rows: number) => void;
}

// Writes `head`, each page's rows and `foot` to a new file; the rows written.
// A failure midway leaves no file behind.
export async function exportPages<T>({ name, type, pages, head = '', row, foot, onProgress }: ExportOptions<T>): Promise<number | null> {
  const sink = await openSink(name, type);
  if (!sink) return null;
  let rows = 0;
  try {
    if (head) await sink.write(head);
    for await (const page of pages) {
      let text = '';
      for (const r of page) text += row(r, rows++ === 0);
      if (text) await sink.write(text);
      onProgress?.(rows);
    }
    if (foot) await sink.write(foot(rows));
    await sink.close();
  } catch (e) {
    await sink.abort().catch(() => {});
    throw e;
  }
  return rows;
}

// One CSV line (RFC 4180). A cell that a spreadsheet would take for a
// formula (=, +, -, @, or a tab or carriage return first) is written with an
// apostrophe before it: exported intelligence is outside data.
export function csvLine(cells: unknown[]): string {
  return (
    cells
      .map((c) => {
        let s = c === undefined || c === null ? '' : typeof c === 'string' ? c : typeof c === 'object' ? JSON.stringify(c) : String(c);
        if (/^[=+\-@\t\r]/.test(s)) s = `'${s}`;
        return /[",\r\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
      })
      .join(',') + '\r\n'
  );
}
