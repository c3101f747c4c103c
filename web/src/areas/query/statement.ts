// Automation statements around a query: the clauses that end a query
// (order by, select, limit, offset) stand after the braces of an automation
// statement, not inside them, and the statement is taken apart again into its
// action, its arguments and the query it selects with.

// Where the query's closing clauses begin: the first `order by`, `select`,
// `limit` or `offset` outside strings, comments and brackets that nothing but
// clauses follows; the text's length when there is none. A limit on a segment
// that a hop or another condition follows is part of the query itself.
export function clausesAt(text: string): number {
  let depth = 0;
  let at = -1;
  for (let i = 0; i < text.length; ) {
    const c = text[i];
    if (c === '"') {
      for (i++; i < text.length && text[i] !== '"'; i++) if (text[i] === '\\') i++;
      i++;
    } else if (c === '#' || text.startsWith('//', i)) {
      while (i < text.length && text[i] !== '\n') i++;
    } else if ('({['.includes(c)) {
      depth++;
      i++;
    } else if (')}]'.includes(c)) {
      depth--;
      i++;
    } else if (depth === 0 && (c === '>' || c === '<')) {
      at = -1;
      i++;
    } else if (/[A-Za-z_]/.test(c)) {
      const word = /^[A-Za-z_]\w*/.exec(text.slice(i))![0];
      const before = text[i - 1];
      if (depth === 0 && before !== '.' && before !== '$') {
        const w = word.toLowerCase();
        if (w === 'and' || w === 'or') at = -1;
        else if (at < 0 && (w === 'select' || w === 'limit' || w === 'offset')) at = i;
        else if (at < 0 && w === 'order' && /^\s+by\b/i.test(text.slice(i + word.length))) at = i;
      }
      i += word.length;
    } else i++;
  }
  return at < 0 ? text.length : at;
}

export interface Statement {
  action: string;
  args: string[];
  // The query the statement acts on, its closing clauses included.
  selection: string;
}

// An automation statement taken apart; null for any other text.
export function takeApart(text: string): Statement | null {
  const head = /^\s*auto\.([A-Za-z_]\w*)/.exec(text);
  if (!head) return null;
  const args: string[] = [];
  let i = head[0].length;
  for (;;) {
    const arg = /^\s*\.\s*(?:"((?:[^"\\]|\\.)*)"|([A-Za-z_]\w*))/.exec(text.slice(i));
    if (!arg) break;
    args.push(arg[1] !== undefined ? (JSON.parse(`"${arg[1]}"`) as string) : arg[2]);
    i += arg[0].length;
  }
  const open = /^\s*\{/.exec(text.slice(i));
  if (!open) return null;
  i += open[0].length;
  // The block ends at its matching brace.
  let depth = 1;
  let j = i;
  for (; j < text.length && depth > 0; j++) {
    if (text[j] === '"') {
      for (j++; j < text.length && text[j] !== '"'; j++) if (text[j] === '\\') j++;
    } else if (text[j] === '{') depth++;
    else if (text[j] === '}') depth--;
  }
  if (depth > 0) return null;
  const block = text.slice(i, j - 1).trim();
  const rest = text.slice(j).trim();
  return { action: head[1], args, selection: [block, rest].filter(Boolean).join(' ') };
}

// The statement that runs `action` with `args` over what `query` selects.
export function automationStatement(query: string, action: string, args: string[]): string {
  const q = query.trim();
  const at = clausesAt(q);
  const block = q.slice(0, at).trim() || 'hbi';
  const clauses = q.slice(at).trim();
  const part = args.map((a) => `.${JSON.stringify(a)}`).join('');
  return `auto.${action}${part} { ${block} }${clauses ? ` ${clauses}` : ''}`;
}
