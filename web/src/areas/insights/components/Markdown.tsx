// A small Markdown renderer for report previews: headings, paragraphs, lists,
// fenced code, inline code, bold and italics. It builds React elements, never
// HTML text, so nothing in a report can run in the page.
import { Code, List, Text, Title } from '@mantine/core';
import type { ReactNode } from 'react';

function inline(text: string, key: string): ReactNode[] {
  const out: ReactNode[] = [];
  const re = /(`[^`]+`|\*\*[^*]+\*\*|\*[^*]+\*)/g;
  let last = 0;
  let m: RegExpExecArray | null;
  let n = 0;
  while ((m = re.exec(text))) {
    if (m.index > last) out.push(text.slice(last, m.index));
    const t = m[0];
    const k = `${key}-${n++}`;
    if (t.startsWith('`')) out.push(<Code key={k}>{t.slice(1, -1)}</Code>);
    else if (t.startsWith('**')) out.push(<strong key={k}>{t.slice(2, -2)}</strong>);
    else out.push(<em key={k}>{t.slice(1, -1)}</em>);
    last = m.index + t.length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

export function Markdown({ text }: { text: string }) {
  const blocks: ReactNode[] = [];
  const lines = text.split('\n');
  let para: string[] = [];
  let items: string[] = [];
  const flush = () => {
    const k = `b${blocks.length}`;
    if (para.length) blocks.push(<Text key={k} mb="xs">{inline(para.join(' '), k)}</Text>);
    para = [];
    if (items.length) {
      const ik = `l${blocks.length}`;
      blocks.push(
        <List key={ik} mb="xs">
          {items.map((it, i) => (
            <List.Item key={`${ik}-${i}`}>{inline(it, `${ik}-${i}`)}</List.Item>
          ))}
        </List>,
      );
    }
    items = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (line.startsWith('```')) {
      flush();
      const code: string[] = [];
      for (i++; i < lines.length && !lines[i].startsWith('```'); i++) code.push(lines[i]);
      blocks.push(
        <Code key={`c${blocks.length}`} block mb="xs">
          {code.join('\n')}
        </Code>,
      );
      continue;
    }
    const h = /^(#{1,4})\s+(.*)$/.exec(line);
    if (h) {
      flush();
      const order = Math.min(6, h[1].length + 2) as 3 | 4 | 5 | 6;
      blocks.push(
        <Title key={`h${blocks.length}`} order={order} mb="xs">
          {inline(h[2], `h${blocks.length}`)}
        </Title>,
      );
      continue;
    }
    const li = /^\s*[-*]\s+(.*)$/.exec(line);
    if (li) {
      if (para.length) flush();
      items.push(li[1]);
      continue;
    }
    if (line.trim() === '') {
      flush();
      continue;
    }
    if (items.length) flush();
    para.push(line);
  }
  flush();
  return <div data-testid="markdown">{blocks}</div>;
}
