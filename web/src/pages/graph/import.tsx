// Imports: a CSV file of nodes, a JSON list of nodes and edges, a STIX bundle,
// with the upload's progress, then the server's work until it answers, the
// errors of single rows in their order and a link to what was imported; and
// indicators found in pasted text.
import { Anchor, Box, Button, Code, Input, List, Paper, SegmentedControl, Stack, Text, Textarea, Title } from '@mantine/core';
import Link from 'next/link';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { JOB_KIND, inRowOrder, type BulkResult, type ImportJob, type ImportKind } from '@/areas/graph/api';
import { JobWarnings, jobProgress } from '@/areas/graph/components/ImportJobs';
import { useGraphWrite, useImportFile, useImportJobs, useScrape } from '@/areas/graph/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { UploadProgress } from '@/components/UploadProgress';
import { ApiError } from '@/lib/api';
import { lastError } from '@/lib/mutations';

// The SHA-256 of the file, as the server keys the file's import job; none for
// a file too large to hash in the page, or where the browser has no digest.
async function digestOf(file: File): Promise<string | null> {
  if (file.size > 64 * 2 ** 20 || !globalThis.crypto?.subtle) return null;
  const h = new Uint8Array(await crypto.subtle.digest('SHA-256', await file.arrayBuffer()));
  return [...h].map((b) => b.toString(16).padStart(2, '0')).join('');
}

// The job of the import started at `since` (ms): the one of the file's
// digest, or else (the server digests what it reads of the upload, which may
// be less than the file) the newest of the kind at work since then.
function jobOf(jobs: ImportJob[] | undefined, kind: ImportKind, digest: string | null, since: number): ImportJob | undefined {
  const of = (jobs ?? []).filter((j) => j.kind === JOB_KIND[kind]);
  return (digest ? of.find((j) => j.digest === digest) : undefined) ?? of.find((j) => Date.parse(j.updated_at) >= since - 5000);
}

const KINDS = [
  { value: 'csv', label: 'CSV nodes' },
  { value: 'json', label: 'JSON nodes and edges' },
  { value: 'stix', label: 'STIX bundle' },
  { value: 'scrape', label: 'Text' },
];

export default function ImportPage() {
  const me = useRequireSession();
  const mayWrite = useGraphWrite();
  const importFile = useImportFile();
  const scrape = useScrape();
  const [kind, setKind] = useState('csv');
  const [file, setFile] = useState<File | null>(null);
  const [text, setText] = useState('');
  const [progress, setProgress] = useState<number | null>(null);
  const [result, setResult] = useState<BulkResult | null>(null);
  const [found, setFound] = useState<unknown>(null);
  const [started, setStarted] = useState<{ kind: ImportKind; digest: string | null; at: number } | null>(null);
  const error = lastError(importFile, scrape);
  // While the server works on the upload, its job says how far it has got.
  const processing = importFile.isPending && progress === 1;
  const jobs = useImportJobs(processing ? 500 : false);
  const job = started && (processing || result) ? jobOf(jobs.data, started.kind, started.digest, started.at) : undefined;

  if (!me) return null;

  function start() {
    setResult(null);
    setFound(null);
    if (kind === 'scrape') {
      scrape.mutate(text, { onSuccess: (r) => setFound(r) });
      return;
    }
    if (!file) return;
    setProgress(0);
    const at = Date.now();
    setStarted({ kind: kind as ImportKind, digest: null, at });
    void digestOf(file).then((digest) => setStarted((s) => (s && s.at === at ? { ...s, digest } : s)), () => {});
    importFile.mutate(
      { kind: kind as ImportKind, file, onProgress: setProgress },
      {
        onSuccess: setResult,
        // A refused import still lists what went wrong with each row.
        onError: (e) => {
          if (e instanceof ApiError && Array.isArray(e.body.errors)) setResult(e.body as unknown as BulkResult);
        },
      },
    );
  }

  return (
    <Stack maw={900}>
      <Title order={1} size="h2">
        Import
      </Title>
      <SegmentedControl aria-label="What to import" data={KINDS} value={kind} onChange={(v) => (setKind(v), setResult(null), setStarted(null), importFile.reset(), scrape.reset())} />
      {kind === 'scrape' ? (
        <Textarea label="Text to search for indicators" minRows={6} autosize value={text} onChange={(e) => setText(e.currentTarget.value)} />
      ) : (
        <Input.Wrapper label="File" labelProps={{ htmlFor: 'import-file' }}>
          <input
            id="import-file"
            type="file"
            accept={kind === 'csv' ? '.csv,text/csv' : '.json,application/json'}
            onChange={(e) => setFile(e.currentTarget.files?.[0] ?? null)}
            style={{ display: 'block', marginTop: 4 }}
          />
        </Input.Wrapper>
      )}
      {kind === 'csv' && (
        <Text size="sm">
          A header row with a <Code>type_name</Code> (or <Code>type</Code>) column, an optional <Code>tlp</Code> column, and one column per property. Rows of types your schema does not declare are imported all the same, and listed as warnings.
        </Text>
      )}
      <Button
        onClick={start}
        loading={importFile.isPending || scrape.isPending}
        disabled={importFile.isPending || (kind !== 'scrape' && (!file || !mayWrite)) || (kind === 'scrape' && !text)}
        w="fit-content"
      >
        {kind === 'scrape' ? 'Find indicators' : 'Upload and import'}
      </Button>
      {!mayWrite && kind !== 'scrape' && <Text size="sm">Your role does not allow writing to the graph.</Text>}
      {progress !== null && kind !== 'scrape' && (
        <UploadProgress progress={progress} pending={importFile.isPending} working="The server is processing the import" testId="upload" />
      )}
      {job && kind !== 'scrape' && (
        <Text size="sm" role="status" data-testid="import-rows" data-status={job.status}>
          {jobProgress(job)}
        </Text>
      )}
      <ErrorNote error={error} />
      {result && (
        <Paper withBorder p="md" data-testid="import-result">
          <Text role="status">
            {result.nodes_created} nodes and {result.edges_created} edges created
          </Text>
          {result.nodes_created + result.edges_created > 0 && (
            <Anchor component={Link} href="/graph/" size="sm" data-testid="imported-link">
              See the imported nodes: the graph list shows the newest first
            </Anchor>
          )}
          {(result.errors ?? []).length > 0 && (
            <List size="sm" mt="sm" data-testid="import-errors" type="ordered">
              {inRowOrder(result.errors!).map((e, i) => (
                <List.Item key={`${i}:${e}`}>{e}</List.Item>
              ))}
            </List>
          )}
          {job?.status === 'completed' && (
            <Box mt="sm">
              <JobWarnings job={job} testId="import-warnings" />
            </Box>
          )}
        </Paper>
      )}
      <Anchor component={Link} href="/graph/imports/" size="sm" w="fit-content">
        All imports, with their progress, the rows they refused and their warnings
      </Anchor>
      {found !== null && (
        <Code block data-testid="scrape-result">
          {JSON.stringify(found, null, 2)}
        </Code>
      )}
    </Stack>
  );
}
