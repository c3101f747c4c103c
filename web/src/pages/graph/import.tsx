// Imports: a CSV file of nodes, a JSON list of nodes and edges, a STIX bundle,
// with the upload's progress and the errors of single rows; and indicators
// found in pasted text.
import { Button, Code, Input, List, Paper, Progress, SegmentedControl, Stack, Text, Textarea, Title } from '@mantine/core';
import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { api, ApiError, upload } from '@/lib/api';
import { useGraphWrite, useRequireSession } from '@/lib/session';

interface BulkResult {
  nodes_created: number;
  edges_created: number;
  errors?: string[] | null;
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
  const qc = useQueryClient();
  const [kind, setKind] = useState('csv');
  const [file, setFile] = useState<File | null>(null);
  const [text, setText] = useState('');
  const [progress, setProgress] = useState<number | null>(null);
  const [result, setResult] = useState<BulkResult | null>(null);
  const [found, setFound] = useState<unknown>(null);
  const [error, setError] = useState<unknown>(null);

  if (!me) return null;

  async function start() {
    setError(null);
    setResult(null);
    setFound(null);
    try {
      if (kind === 'scrape') {
        setFound(await api.post('/graph/import/scrape', { text }));
        return;
      }
      if (!file) return;
      setProgress(0);
      let r: BulkResult;
      if (kind === 'json') {
        r = await upload<BulkResult>('/graph/bulk', await file.text(), setProgress);
      } else {
        const form = new FormData();
        form.append('file', file);
        r = await upload<BulkResult>(kind === 'csv' ? '/graph/import/csv' : '/graph/import/stix', form, setProgress);
      }
      setResult(r);
      await qc.invalidateQueries({ queryKey: ['nodes'] });
    } catch (e) {
      // A refused import still lists what went wrong with each row.
      if (e instanceof ApiError && Array.isArray(e.body.errors)) setResult(e.body as unknown as BulkResult);
      setError(e);
    }
  }

  return (
    <Stack maw={900}>
      <Title order={1} size="h2">
        Import
      </Title>
      <SegmentedControl aria-label="What to import" data={KINDS} value={kind} onChange={(v) => (setKind(v), setResult(null), setError(null))} />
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
          A header row with a <Code>type_name</Code> (or <Code>type</Code>) column, an optional <Code>tlp</Code> column, and one column per property.
        </Text>
      )}
      <Button onClick={start} disabled={(kind !== 'scrape' && (!file || !mayWrite)) || (kind === 'scrape' && !text)} w="fit-content">
        {kind === 'scrape' ? 'Find indicators' : 'Upload and import'}
      </Button>
      {!mayWrite && kind !== 'scrape' && <Text size="sm">Your role does not allow writing to the graph.</Text>}
      {progress !== null && kind !== 'scrape' && (
        <Progress value={Math.round(progress * 100)} aria-label="Upload progress" data-testid="upload-progress" data-value={Math.round(progress * 100)} />
      )}
      <ErrorNote error={error} />
      {result && (
        <Paper withBorder p="md" data-testid="import-result">
          <Text role="status">
            {result.nodes_created} nodes and {result.edges_created} edges created
          </Text>
          {(result.errors ?? []).length > 0 && (
            <List size="sm" mt="sm" data-testid="import-errors">
              {result.errors!.map((e) => (
                <List.Item key={e}>{e}</List.Item>
              ))}
            </List>
          )}
        </Paper>
      )}
      {found !== null && (
        <Code block data-testid="scrape-result">
          {JSON.stringify(found, null, 2)}
        </Code>
      )}
    </Stack>
  );
}
