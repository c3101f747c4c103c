// Inventory imports: a .nessus file with its upload's progress, a JSON list of
// assets, a pull of one scan from a Nessus server and a pull from Intune; the
// answer's counters and warnings. Keys and secrets are sent with the one
// request and never kept.
import { Button, Checkbox, Code, Input, NumberInput, PasswordInput, Progress, SegmentedControl, Stack, Text, Textarea, TextInput, Title } from '@mantine/core';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import type { ImportResult } from '@/areas/inventory/api';
import { Counters } from '@/areas/inventory/components/Counters';
import { InventoryNav } from '@/areas/inventory/components/InventoryNav';
import { useImportJSON, useImportNessus, usePullIntune, usePullNessus } from '@/areas/inventory/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { lastError } from '@/lib/mutations';

const KINDS = [
  { value: 'nessus', label: '.nessus file' },
  { value: 'json', label: 'JSON assets' },
  { value: 'pull', label: 'Nessus server' },
  { value: 'intune', label: 'Intune' },
];

const JSON_EXAMPLE = `{"source":"script","assets":[{"hostname":"web01","domain":"corp.example","ips":["10.0.0.5"],
 "os":"Linux","cves":["CVE-2021-41773"],"products":[{"name":"http_server","vendor":"apache","version":"2.4.49"}]}]}`;

export default function InventoryImportPage() {
  const me = useRequireSession();
  const nessus = useImportNessus();
  const json = useImportJSON();
  const pull = usePullNessus();
  const intune = usePullIntune();
  const [kind, setKind] = useState('nessus');
  const [file, setFile] = useState<File | null>(null);
  const [progress, setProgress] = useState<number | null>(null);
  const [text, setText] = useState('');
  const [server, setServer] = useState({ url: '', access_key: '', secret_key: '', scan_id: 0, insecure: false });
  const [entra, setEntra] = useState({ tenant_id: '', client_id: '', client_secret: '' });
  const [result, setResult] = useState<ImportResult | null>(null);
  const error = lastError(nessus, json, pull, intune);
  const busy = nessus.isPending || json.isPending || pull.isPending || intune.isPending;
  if (!me) return null;

  function start() {
    setResult(null);
    const done = { onSuccess: (r: ImportResult) => setResult(r) };
    if (kind === 'nessus' && file) {
      setProgress(0);
      nessus.mutate({ file, onProgress: setProgress }, done);
    } else if (kind === 'json') {
      json.mutate(text, done);
    } else if (kind === 'pull') {
      pull.mutate(server, done);
    } else if (kind === 'intune') {
      intune.mutate(entra, done);
    }
  }

  return (
    <Stack maw={900}>
      <Title order={1} size="h2">
        Inventory imports
      </Title>
      <InventoryNav />
      <SegmentedControl aria-label="Source" data={KINDS} value={kind} onChange={(v) => (setKind(v), setResult(null))} />
      {kind === 'nessus' && (
        <Input.Wrapper label="Nessus report (.nessus, up to 256 MiB)" labelProps={{ htmlFor: 'nessus-file' }}>
          <input id="nessus-file" type="file" accept=".nessus,.xml" onChange={(e) => setFile(e.currentTarget.files?.[0] ?? null)} style={{ display: 'block', marginTop: 4 }} />
        </Input.Wrapper>
      )}
      {kind === 'json' && (
        <>
          <Textarea label="Assets (JSON)" minRows={6} autosize value={text} onChange={(e) => setText(e.currentTarget.value)} />
          <Text size="sm">
            For example: <Code block>{JSON_EXAMPLE}</Code>
          </Text>
        </>
      )}
      {kind === 'pull' && (
        <>
          <TextInput label="Server address" placeholder="https://nessus.corp.example:8834" value={server.url} onChange={(e) => setServer({ ...server, url: e.currentTarget.value })} />
          <TextInput label="Access key" value={server.access_key} onChange={(e) => setServer({ ...server, access_key: e.currentTarget.value })} />
          <PasswordInput label="Secret key" value={server.secret_key} onChange={(e) => setServer({ ...server, secret_key: e.currentTarget.value })} />
          <NumberInput label="Scan id" min={1} value={server.scan_id || ''} onChange={(v) => setServer({ ...server, scan_id: Number(v) || 0 })} />
          <Checkbox label="Do not verify the server's certificate" checked={server.insecure} onChange={(e) => setServer({ ...server, insecure: e.currentTarget.checked })} />
        </>
      )}
      {kind === 'intune' && (
        <>
          <TextInput label="Directory (tenant) id" value={entra.tenant_id} onChange={(e) => setEntra({ ...entra, tenant_id: e.currentTarget.value })} />
          <TextInput label="Client id" value={entra.client_id} onChange={(e) => setEntra({ ...entra, client_id: e.currentTarget.value })} />
          <PasswordInput label="Client secret" value={entra.client_secret} onChange={(e) => setEntra({ ...entra, client_secret: e.currentTarget.value })} />
        </>
      )}
      <Button onClick={start} loading={busy} disabled={kind === 'nessus' && !file} w={160}>
        Import
      </Button>
      {kind === 'nessus' && nessus.isPending && progress !== null && (
        <>
          <Progress value={Math.round(progress * 100)} aria-label="Upload progress" />
          <Text size="sm" role="status">
            {progress >= 1 ? 'Uploaded; the server is reading the report…' : `Uploading… ${Math.round(progress * 100)}%`}
          </Text>
        </>
      )}
      <ErrorNote error={error} />
      {result && <Counters result={result as unknown as Record<string, unknown>} testid="import-result" />}
    </Stack>
  );
}
