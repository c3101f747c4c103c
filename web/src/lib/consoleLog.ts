// The browser console's recent lines (log, info, warn and error), kept so a
// feedback report can carry them. Installed once, in the browser only.
const LIMIT = 200;
const lines: string[] = [];
let installed = false;

function text(v: unknown): string {
  if (typeof v === 'string') return v;
  if (v instanceof Error) return `${v.name}: ${v.message}`;
  try {
    return JSON.stringify(v);
  } catch {
    return String(v);
  }
}

export function installConsoleCapture() {
  if (installed || typeof window === 'undefined') return;
  installed = true;
  for (const level of ['log', 'info', 'warn', 'error'] as const) {
    const original = console[level].bind(console);
    console[level] = (...args: unknown[]) => {
      lines.push(`${new Date().toISOString()} [${level}] ${args.map(text).join(' ')}`);
      if (lines.length > LIMIT) lines.splice(0, lines.length - LIMIT);
      original(...args);
    };
  }
  window.addEventListener('error', (e) => lines.push(`${new Date().toISOString()} [uncaught] ${e.message}`));
}

export function consoleLines(): string {
  return lines.join('\n');
}
