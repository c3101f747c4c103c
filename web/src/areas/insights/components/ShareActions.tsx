// The insight's ways out of the organisation that any reader has: the share
// graphic behind the download gate (downloaded at once, waiting for an
// approval, or refused with the policy's reason) and the Markdown file.
import { Alert, Button, Checkbox, Group, Stack, Text } from '@mantine/core';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { ApiError } from '@/lib/api';
import { lastError } from '@/lib/mutations';
import { saveFile } from '@/lib/download';
import { useDownload, useExportMarkdown, type DownloadAnswer } from '../sharing';

// The share graphic: the title on the TLP's colour band, drawn here.
async function drawGraphic(title: string, tlp: string, org: string): Promise<Blob> {
  const canvas = document.createElement('canvas');
  canvas.width = 1200;
  canvas.height = 630;
  const g = canvas.getContext('2d');
  if (!g) throw new Error('this browser cannot draw the graphic');
  const band: Record<string, string> = { white: '#f1f3f5', green: '#2f9e44', amber: '#f08c00', red: '#c92a2a' };
  g.fillStyle = '#1b1f3b';
  g.fillRect(0, 0, 1200, 630);
  g.fillStyle = band[tlp] ?? '#f1f3f5';
  g.fillRect(0, 560, 1200, 70);
  g.fillStyle = '#ffffff';
  g.font = 'bold 56px sans-serif';
  const words = title.split(/\s+/);
  let line = '';
  let y = 160;
  for (const w of words) {
    const next = line ? `${line} ${w}` : w;
    if (g.measureText(next).width > 1080 && line) {
      g.fillText(line, 60, y);
      line = w;
      y += 70;
    } else line = next;
  }
  g.fillText(line, 60, y);
  g.font = '28px sans-serif';
  g.fillText(`TLP:${tlp.toUpperCase()}  ·  ${org}`, 60, 520);
  return new Promise((resolve, reject) => canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('no image'))), 'image/png'));
}

const fileBase = (title: string) => title.toLowerCase().replace(/[^\p{L}\p{N}]+/gu, '-').replace(/^-+|-+$/g, '') || 'insight';

export function ShareActions({ id, org }: { id: string; org: string }) {
  const download = useDownload(id);
  const exporting = useExportMarkdown(id);
  const [answer, setAnswer] = useState<DownloadAnswer | null>(null);
  const [withQuery, setWithQuery] = useState(false);
  const [saved, setSaved] = useState('');

  const onDownload = () => {
    setAnswer(null);
    setSaved('');
    download.mutate(undefined, {
      onSuccess: async (a) => {
        setAnswer(a);
        if (a.decision === 'allow') {
          const name = `${fileBase(a.insight.title)}.png`;
          saveFile(await drawGraphic(a.insight.title, a.insight.tlp, org), name);
          setSaved(name);
        }
      },
    });
  };
  const onExport = () => {
    setAnswer(null);
    setSaved('');
    exporting.mutate(withQuery, {
      onSuccess: (f) => {
        saveFile(new Blob([f.markdown], { type: 'text/markdown;charset=utf-8' }), f.filename);
        setSaved(f.filename);
      },
    });
  };

  // The export's refusal under the policy "requires_approval" gives no reason.
  const refusal = lastError(download, exporting);
  const awaitsApproval =
    refusal === exporting.error &&
    refusal instanceof ApiError &&
    refusal.status === 403 &&
    refusal.message.startsWith('insight: export denied by publishing policy') &&
    refusal.message.replace('insight: export denied by publishing policy', '').replace(/^:\s*/, '') === '';
  return (
    <Stack gap="xs" data-testid="share-actions">
      <Group>
        <Button variant="default" loading={download.isPending} onClick={onDownload}>
          Download graphic
        </Button>
        <Button variant="default" loading={exporting.isPending} onClick={onExport}>
          Export Markdown
        </Button>
        <Checkbox label="Include the query" checked={withQuery} onChange={(e) => setWithQuery(e.currentTarget.checked)} />
      </Group>
      {answer?.decision === 'requires_approval' && (
        <Alert color="yellow" data-testid="download-result" data-decision="requires_approval">
          Waiting for a consortium administrator to approve the download (request {answer.share_request_id}).
        </Alert>
      )}
      {answer?.decision === 'denied' && (
        <Alert color="red" data-testid="download-result" data-decision="denied">
          Download refused: {answer.reason}
        </Alert>
      )}
      {saved && (
        <Text size="sm" role="status" data-testid="saved-file">
          Saved {saved}
        </Text>
      )}
      {awaitsApproval ? (
        <Alert color="yellow" data-testid="export-needs-approval">
          <Text size="sm">
            Your organisation&apos;s publishing policy lets an insight leave only after a consortium administrator approves
            it. Request the approval; once it is given, the download goes through.
          </Text>
          <Button size="xs" mt="xs" loading={download.isPending} onClick={onDownload}>
            Request approval
          </Button>
        </Alert>
      ) : (
        <ErrorNote error={lastError(download, exporting)} />
      )}
    </Stack>
  );
}
