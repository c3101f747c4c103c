// A CodeMirror editor of one text: line numbers, history, the default keys,
// the page's own extensions (a language, its keys, lints) before them, and
// a text set from outside replacing the editor's.
import { useEffect, useRef } from 'react';
import { EditorState, type Extension } from '@codemirror/state';
import { EditorView, keymap, lineNumbers } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';

interface Props {
  value: string;
  onChange: (v: string) => void;
  // Read once, when the editor is made.
  extensions: Extension[];
  label: string;
  testId: string;
  minHeight: string;
}

export function CodeEditor({ value, onChange, extensions, label, testId, minHeight }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const cb = useRef(onChange);
  cb.current = onChange;

  useEffect(() => {
    const v = new EditorView({
      parent: box.current!,
      state: EditorState.create({
        doc: value,
        extensions: [
          lineNumbers(),
          history(),
          ...extensions,
          keymap.of([...defaultKeymap, ...historyKeymap]),
          EditorView.contentAttributes.of({ 'aria-label': label, 'data-testid': testId }),
          EditorView.updateListener.of((u) => u.docChanged && cb.current(u.state.doc.toString())),
          EditorView.theme({ '&': { minHeight, border: '1px solid var(--mantine-color-gray-4)', borderRadius: '4px' }, '.cm-content': { fontFamily: 'var(--mantine-font-family-monospace)' }, '.cm-gutters': { color: '#495057' }, '.cm-placeholder': { color: '#5c636a' } }),
        ],
      }),
    });
    view.current = v;
    return () => v.destroy();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    const v = view.current;
    if (v && v.state.doc.toString() !== value) v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: value } });
  }, [value]);

  return <div ref={box} />;
}
