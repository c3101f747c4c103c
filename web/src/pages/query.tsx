// The query console: nqql with highlighting and the parse route's errors in
// place, parameters, results as a table and as a drawing, saved queries, and
// a confirmation before a statement that writes, and the export of a
// query's whole result as CSV or STIX.
import { Button, Group, Modal, Select, Stack, Text, TextInput, Title } from '@mantine/core';
import { useRouter } from 'next/router';
import { useEffect, useMemo, useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import type { ParseVerdict, QueryAnswer } from '@/areas/query/api';
import { NqqlEditor } from '@/areas/query/components/NqqlEditor';
import { useParseQuery, useRunOnSubject, useRunQuery, useSaveQuery, useSavedQueries } from '@/areas/query/hooks';
import { automationStatement, takeApart } from '@/areas/query/statement';
import { ErrorNote } from '@/components/ErrorNote';
import { QueryResult } from '@/areas/query/components/QueryResult';
import { ExportButtons, type Ran } from '@/areas/query/components/ExportButtons';
import { lastError } from '@/lib/mutations';
import { useAutomationActions, useAutomationSources } from '@/areas/automation/hooks';
import { CampaignPicker } from '@/areas/campaigns/components/CampaignPicker';
import { ConsortiumPicker } from '@/areas/consortium/components/ConsortiumPicker';
import { NodePicker } from '@/areas/graph/components/NodePicker';

// The source list an action takes its arguments from, when it has one.
const SOURCE_LISTS: Record<string, 'enrich' | 'pull' | 'submit'> = { enrich: 'enrich', pull_bytes: 'pull', submit: 'submit' };

// Picks an action and one of its sources (or its target) and puts the
// automation statement around the query in the editor.
function ActionPicker({ text, onPick }: { text: string; onPick: (statement: string) => void }) {
  const actions = useAutomationActions();
  const [action, setAction] = useState<string | null>(null);
  const [arg, setArg] = useState('');
  const list = action ? SOURCE_LISTS[action] : undefined;
  const sources = useAutomationSources(list ?? 'enrich', !!list);
  const chosen = actions.data?.find((a) => a.name === action);
  const apply = () => {
    if (!action) return;
    onPick(automationStatement(takeApart(text)?.selection ?? text, action, arg ? [arg] : []));
  };
  return (
    <Group align="end" data-testid="action-picker">
      <Select
        label="Automation action"
        placeholder="none"
        data={(actions.data ?? []).map((a) => ({ value: a.name, label: a.label }))}
        value={action}
        onChange={(v) => {
          setAction(v);
          setArg('');
        }}
        clearable
        w={240}
      />
      {list && (
        <Select
          label="Source"
          placeholder={list === 'submit' ? 'choose a sandbox' : 'every source'}
          data={sources.data ?? []}
          value={arg || null}
          onChange={(v) => setArg(v ?? '')}
          clearable
          w={200}
        />
      )}
      {chosen && chosen.arg.kind !== 'none' && <ActionTarget kind={chosen.arg.kind} label={chosen.arg.label} value={arg} onChange={setArg} />}
      <Button variant="default" onClick={apply} disabled={!action || (chosen?.arg.required && !arg) || (list === 'submit' && !arg)}>
        Use action
      </Button>
    </Group>
  );
}

// The object an action acts towards, picked by search; its id goes into the
// statement. An argument of a kind without a picker is typed.
function ActionTarget(p: { kind: string; label: string; value: string; onChange: (v: string) => void }) {
  const set = (id: string | null) => p.onChange(id ?? '');
  switch (p.kind) {
    case 'cluster':
      return <NodePicker label={p.label} type="cluster" value={p.value || null} onChange={set} w={300} />;
    case 'campaign':
      return <CampaignPicker label={p.label} value={p.value || null} onChange={set} w={300} />;
    case 'consortium':
      return <ConsortiumPicker label={p.label} value={p.value || null} onChange={set} w={300} />;
    default:
      return <TextInput label={p.label} value={p.value} onChange={(e) => p.onChange(e.currentTarget.value)} w={220} />;
  }
}

// Kinds of documents that change the graph (the parse route's numbers).
const WRITES: Record<number, string> = { 1: 'mutation', 2: 'delete', 5: 'automation' };

function paramNames(text: string): string[] {
  return [...new Set([...text.matchAll(/\$([A-Za-z_]\w*)/g)].map((m) => m[1]))];
}

export default function QueryConsole() {
  const me = useRequireSession();
  const router = useRouter();
  const [text, setText] = useState('');
  // A pivot from a node page opens the console with its traversal.
  const pivot = typeof router.query.q === 'string' ? router.query.q : '';
  useEffect(() => {
    if (pivot) setText(pivot);
  }, [pivot]);
  // The parse route's verdict and the text it is for; it counts only while
  // that is still the text (an answer can arrive after the next keystroke).
  const [parsed, setParsed] = useState<{ text: string; verdict: ParseVerdict | null }>({ text: '', verdict: null });
  const verdict = parsed.text === text ? parsed.verdict : null;
  const [params, setParams] = useState<Record<string, string>>({});
  // The last answer stays shown while the next run is on its way.
  const [answer, setAnswer] = useState<QueryAnswer | null>(null);
  // The plain query that made the answer, for its export.
  const [ran, setRan] = useState<Ran | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [name, setName] = useState('');
  const saved = useSavedQueries(!!me);
  const names = useMemo(() => paramNames(text), [text]);
  const runQuery = useRunQuery();
  const runSubject = useRunOnSubject();
  const actions = useAutomationActions();
  const parse = useParseQuery();
  const saveQuery = useSaveQuery();
  const error = lastError(runQuery, runSubject, parse, saveQuery);

  // `kind`: the parse route's kind of the text, when it was read as no write.
  function execute(confirm = false, kind?: number) {
    setConfirming(null);
    setRan(null);
    const values = Object.fromEntries(names.map((n) => [n, typed(params[n] ?? '')]));
    const statement = takeApart(text);
    const onSubject = statement && actions.data?.find((a) => a.name === statement.action && a.scope === 'subject');
    if (statement && onSubject) {
      const run = { statement, text, label: onSubject.label, params: values, confirm };
      runSubject.mutate(run, { onSuccess: setAnswer, onError: () => setAnswer(null) });
      return;
    }
    const plain = kind === 0;
    runQuery.mutate(
      { query: text, params: values, confirm },
      {
        onSuccess: (a) => {
          setAnswer(a);
          setRan(plain ? { query: text, params: values } : null);
        },
        onError: () => setAnswer(null),
      },
    );
  }

  async function run() {
    // Without a verdict for this very text, ask for one: a statement that
    // writes never runs unconfirmed on the strength of an older text's verdict.
    let v = verdict;
    if (!v) {
      try {
        v = await parse.mutateAsync(text);
      } catch {
        return; // the failure shows as the form's error
      }
    }
    if (v.valid && v.kind !== undefined && WRITES[v.kind]) {
      setConfirming(WRITES[v.kind]);
      return;
    }
    execute(false, v.valid ? (v.kind ?? 0) : undefined);
  }

  const save = () => saveQuery.mutate({ name, query: text });

  if (!me) return null;
  return (
    <Stack>
      <Title order={1} size="h2">
        Query
      </Title>
      <Group align="end">
        <Select
          label="Saved queries"
          placeholder="open a saved query"
          data={(saved.data ?? []).map((s) => ({ value: s.id, label: s.name }))}
          onChange={(id) => {
            const s = saved.data?.find((q) => q.id === id);
            if (s) {
              setText(s.query);
              setName(s.name);
            }
          }}
          clearable
          w={300}
        />
        <TextInput label="Name" value={name} onChange={(e) => setName(e.currentTarget.value)} />
        <Button variant="default" onClick={save} disabled={!name || !text}>
          Save query
        </Button>
      </Group>
      <ActionPicker text={text} onPick={setText} />
      <NqqlEditor value={text} onChange={setText} onParse={(v, t) => setParsed({ text: t, verdict: v })} onRun={run} />
      {/* The line keeps its height while empty, so nothing below it moves when a verdict arrives. */}
      <Group mih={22}>
        {verdict && (
          <Text size="sm" role="status" data-testid="parse-verdict" c={verdict.valid ? '#1e6b2e' : 'red.9'}>
            {verdict.valid ? `valid ${['query', 'mutation', 'delete', 'count', 'path', 'automation'][verdict.kind ?? 0] ?? ''}` : `${verdict.error}${verdict.offset !== undefined ? ` (at ${verdict.offset})` : ''}`}
          </Text>
        )}
      </Group>
      {names.length > 0 && (
        <Group>
          {names.map((n) => (
            <TextInput key={n} label={`$${n}`} value={params[n] ?? ''} onChange={(e) => setParams({ ...params, [n]: e.currentTarget.value })} />
          ))}
        </Group>
      )}
      <Button onClick={run} loading={runQuery.isPending || runSubject.isPending} disabled={!text.trim()} w="fit-content">
        Run
      </Button>
      <ErrorNote error={error} />
      {answer && ran && <ExportButtons ran={ran} />}
      {answer && <QueryResult answer={answer} />}
      <Modal opened={confirming !== null} onClose={() => setConfirming(null)} title="Change the graph?">
        <Stack>
          <Text>This {confirming} statement writes to the graph. Run it?</Text>
          <Group justify="end">
            <Button variant="default" onClick={() => setConfirming(null)}>
              Cancel
            </Button>
            <Button color="red" onClick={() => execute(confirming === 'automation')}>
              Run {confirming}
            </Button>
          </Group>
        </Stack>
      </Modal>
    </Stack>
  );
}

// Parameter values as the user means them: numbers and booleans as such.
function typed(v: string): unknown {
  if (/^-?\d+(\.\d+)?$/.test(v)) return Number(v);
  if (v === 'true' || v === 'false') return v === 'true';
  return v;
}
