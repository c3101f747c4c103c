// A node's malware samples: the list with each sample's archive (its password
// shown beside it) and, for those who may submit samples, an upload with its
// progress, a pull from an outside repository and deletion. With storage off
// for the tenant the panel says so and offers no upload or pull.
import { Anchor, Button, Code, Group, Input, Paper, Select, Stack, Table, Text, Title } from '@mantine/core';
import { useState } from 'react';
import { Confirm } from '@/components/Confirm';
import { ErrorNote } from '@/components/ErrorNote';
import { UploadProgress } from '@/components/UploadProgress';
import { lastError } from '@/lib/mutations';
import { PULL_SOURCES, SAMPLE_ZIP_PASSWORD, samples, type PullSource, type Sample } from '../api';
import { useDeleteSample, useNodeSamples, usePullSample, useUploadSample } from '../hooks';
import { when } from '@/lib/format';

const SOURCE_LABELS: Record<PullSource, string> = { malwarebazaar: 'MalwareBazaar', triage: 'Hatching Triage' };

function size(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1 << 20) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / (1 << 20)).toFixed(1)} MiB`;
}

export function SamplesPanel({ node, maySubmit }: { node: string; maySubmit: boolean }) {
  const list = useNodeSamples(node, node !== '');
  const uploadSample = useUploadSample(node);
  const pull = usePullSample(node);
  const remove = useDeleteSample(node);
  const [file, setFile] = useState<File | null>(null);
  const [progress, setProgress] = useState<number | null>(null);
  const [source, setSource] = useState<PullSource>('malwarebazaar');
  const [deleting, setDeleting] = useState<Sample | null>(null);
  const error = lastError(uploadSample, pull, remove);
  const rows = list.data?.samples ?? [];
  const enabled = list.data?.storage_enabled ?? false;

  const send = () => {
    if (!file) return;
    setProgress(0);
    uploadSample.mutate({ file, onProgress: setProgress }, { onSuccess: () => setFile(null) });
  };

  return (
    <Paper withBorder p="md" data-testid="samples-panel">
      <Title order={2} size="h4" mb="sm">
        Samples
      </Title>
      <ErrorNote error={list.error ?? error} />
      {list.data && !enabled && (
        <Text size="sm" role="status" mb="sm">
          Sample storage is off for this organisation; an organisation administrator can switch it on under Settings.
        </Text>
      )}
      {rows.length === 0 ? (
        <Text size="sm" c="gray.7">
          No samples stored for this node.
        </Text>
      ) : (
        <Table data-testid="samples">
          <Table.Thead>
            <Table.Tr>
              <Table.Th>File</Table.Th>
              <Table.Th>SHA-256</Table.Th>
              <Table.Th>Size</Table.Th>
              <Table.Th>Source</Table.Th>
              <Table.Th>Stored</Table.Th>
              <Table.Th>Archive</Table.Th>
              {maySubmit && <Table.Th aria-label="Actions" />}
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {rows.map((s) => (
              <Table.Tr key={s.id}>
                <Table.Td>{s.original_filename ?? '—'}</Table.Td>
                <Table.Td>
                  <Code>{s.sha256}</Code>
                </Table.Td>
                <Table.Td>{size(s.size_bytes)}</Table.Td>
                <Table.Td>{s.source}</Table.Td>
                <Table.Td>{when(s.uploaded_at)}</Table.Td>
                <Table.Td>
                  <Anchor href={samples.downloadURL(s.id)} download={`${s.sha256}.zip`}>
                    Download {s.sha256.slice(0, 12)}….zip
                  </Anchor>
                </Table.Td>
                {maySubmit && (
                  <Table.Td>
                    <Button
                      size="xs"
                      color="red"
                      variant="light"
                      aria-label={`Delete sample ${s.original_filename ?? s.sha256}`}
                      onClick={() => setDeleting(s)} loading={remove.isPending && remove.variables === s.id}>
                      Delete
                    </Button>
                  </Table.Td>
                )}
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      )}
      {rows.length > 0 && (
        <Text size="sm" mt="xs">
          Archives are encrypted with the password <Code>{SAMPLE_ZIP_PASSWORD}</Code> (the usual convention for exchanging samples; it is no protection).
        </Text>
      )}
      {maySubmit && enabled && (
        <Stack mt="md" gap="sm">
          <Group align="end">
            <Input.Wrapper label="Upload a sample" labelProps={{ htmlFor: `sample-file-${node}` }}>
              <input
                id={`sample-file-${node}`}
                type="file"
                onChange={(e) => setFile(e.currentTarget.files?.[0] ?? null)}
                style={{ display: 'block', marginTop: 4 }}
              />
            </Input.Wrapper>
            <Button onClick={send} disabled={!file || uploadSample.isPending} loading={uploadSample.isPending}>
              Upload
            </Button>
          </Group>
          {progress !== null && (uploadSample.isPending || uploadSample.isSuccess) && (
            <UploadProgress progress={progress} pending={uploadSample.isPending} working="The server is storing the sample" done="Stored." testId="sample-upload" />
          )}
          <Group align="end">
            <Select
              label="Pull from"
              data={PULL_SOURCES.map((s) => ({ value: s, label: SOURCE_LABELS[s] }))}
              value={source}
              onChange={(v) => v && setSource(v as PullSource)}
              allowDeselect={false}
              w={220}
            />
            <Button variant="default" onClick={() => pull.mutate(source)} loading={pull.isPending}>
              Pull sample
            </Button>
          </Group>
        </Stack>
      )}
      <Confirm
        open={deleting !== null}
        title="Delete sample"
        action="Delete"
        busy={remove.isPending}
        onClose={() => setDeleting(null)}
        onConfirm={() => deleting && remove.mutate(deleting.id, { onSuccess: () => setDeleting(null) })}
      >
        <Text size="sm">The sample&apos;s bytes and its record are removed; this cannot be undone.</Text>
      </Confirm>
    </Paper>
  );
}
