// A CodeMirror editor for Lua sources with Lua's highlighting.
import { HighlightStyle, StreamLanguage, syntaxHighlighting } from '@codemirror/language';
import { tags } from '@lezer/highlight';
import { CodeEditor } from '@/components/CodeEditor';

const KEYWORDS = new Set([
  'and', 'break', 'do', 'else', 'elseif', 'end', 'false', 'for', 'function', 'if', 'in', 'local', 'nil', 'not', 'or',
  'repeat', 'return', 'then', 'true', 'until', 'while',
]);

const lua = StreamLanguage.define({
  token(stream) {
    if (stream.eatSpace()) return null;
    if (stream.match('--')) {
      stream.skipToEnd();
      return 'comment';
    }
    if (stream.match(/^"(?:[^"\\]|\\.)*"?/) || stream.match(/^'(?:[^'\\]|\\.)*'?/)) return 'string';
    if (stream.match(/^\d+(\.\d+)?/)) return 'number';
    if (stream.match(/^[A-Za-z_]\w*/)) return KEYWORDS.has(stream.current()) ? 'keyword' : 'variableName';
    stream.next();
    return null;
  },
});

const colours = HighlightStyle.define([
  { tag: tags.keyword, color: '#7b2cbf', fontWeight: '600' },
  { tag: tags.string, color: '#1e6b2e' },
  { tag: tags.number, color: '#c2255c' },
  { tag: tags.comment, color: '#5c636a', fontStyle: 'italic' },
]);

const extensions = [lua, syntaxHighlighting(colours)];

export function LuaEditor({ value, onChange, label }: { value: string; onChange: (v: string) => void; label: string }) {
  return <CodeEditor value={value} onChange={onChange} extensions={extensions} label={label} testId="lua-editor" minHeight="160px" />;
}
