// The nqql editor: a CodeMirror editor with nqql's highlighting, and the parse
// route's verdict marked at the offset it gives.
import { useRef } from 'react';
import { keymap, placeholder as ph } from '@codemirror/view';
import { HighlightStyle, StreamLanguage, syntaxHighlighting } from '@codemirror/language';
import { linter, lintGutter, type Diagnostic } from '@codemirror/lint';
import { tags } from '@lezer/highlight';
import { CodeEditor } from '@/components/CodeEditor';
import { nqql as routes, type ParseVerdict } from '../api';

const KEYWORDS = new Set([
  'query', 'mutation', 'delete', 'count', 'path', 'from', 'to', 'limit', 'offset', 'order', 'by', 'asc', 'desc',
  'let', 'and', 'or', 'not', 'in', 'contains', 'starts', 'ends', 'with', 'return', 'auto', 'true', 'false', 'null',
]);

const nqql = StreamLanguage.define({
  token(stream) {
    if (stream.eatSpace()) return null;
    if (stream.match('//') || stream.match('#')) {
      stream.skipToEnd();
      return 'comment';
    }
    if (stream.match(/^"(?:[^"\\]|\\.)*"?/)) return 'string';
    if (stream.match(/^\$[A-Za-z_][\w]*/)) return 'variableName';
    if (stream.match(/^-?\d+(\.\d+)?/)) return 'number';
    if (stream.match(/^[<>]=?|^[+-](?=[A-Za-z_])|^!=|^=/)) return 'operator';
    if (stream.match(/^[A-Za-z_][\w]*/)) {
      const w = stream.current();
      if (KEYWORDS.has(w.toLowerCase())) return 'keyword';
      return stream.peek() === '.' || stream.peek() === ':' ? 'typeName' : 'propertyName';
    }
    stream.next();
    return null;
  },
});

const colours = HighlightStyle.define([
  { tag: tags.keyword, color: '#7b2cbf', fontWeight: '600' },
  { tag: tags.string, color: '#1e6b2e' },
  { tag: tags.number, color: '#c2255c' },
  { tag: tags.variableName, color: '#1864ab', fontWeight: '600' },
  { tag: tags.typeName, color: '#a23b00' },
  { tag: tags.operator, color: '#495057' },
  { tag: tags.comment, color: '#5c636a', fontStyle: 'italic' },
]);

// The parse route counts bytes of UTF-8; the editor counts UTF-16 units.
export function charOffset(text: string, byteOffset: number): number {
  const bytes = new TextEncoder().encode(text);
  return new TextDecoder().decode(bytes.slice(0, Math.max(0, byteOffset))).length;
}

// The verdict goes out with the text it was made for: an answer that arrives
// after the text changed again says nothing of the new text.
const parseLint = (onParse: (v: ParseVerdict | null, text: string) => void) =>
  linter(
    async (view): Promise<Diagnostic[]> => {
      const text = view.state.doc.toString();
      if (!text.trim()) {
        onParse(null, text);
        return [];
      }
      try {
        const v = await routes.parse(text);
        onParse(v, text);
        if (v.valid) return [];
        // The mark covers the word (or the one character) where the parser stopped.
        const from = v.offset === undefined ? 0 : Math.min(charOffset(text, v.offset), text.length);
        const word = /^\w+/.exec(text.slice(from));
        const to = Math.min(from + (word ? word[0].length : 1), text.length);
        return [{ from, to, severity: 'error', message: v.error ?? 'invalid query' }];
      } catch {
        return [];
      }
    },
    { delay: 300 },
  );

interface Props {
  value: string;
  onChange: (v: string) => void;
  onParse: (v: ParseVerdict | null, text: string) => void;
  onRun?: () => void;
}

export function NqqlEditor({ value, onChange, onParse, onRun }: Props) {
  const cb = useRef({ onParse, onRun });
  cb.current = { onParse, onRun };
  // Made once: the editor reads its extensions when it is made.
  const extensions = useRef([
    keymap.of([{ key: 'Mod-Enter', run: () => (cb.current.onRun?.(), true) }]),
    nqql,
    syntaxHighlighting(colours),
    lintGutter(),
    parseLint((p, t) => cb.current.onParse(p, t)),
    ph('hbi.value = "evil.exe" > +forms > cluster'),
  ]);
  return <CodeEditor value={value} onChange={onChange} extensions={extensions.current} label="nqql query" testId="nqql-editor" minHeight="120px" />;
}
