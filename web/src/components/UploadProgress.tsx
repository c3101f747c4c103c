// The progress of an upload (its fraction sent, `progress`), then, once all is
// sent and no answer has come, the server's work (`working` names it); `done`
// is said after the answer. The bar's data-phase says which (uploading,
// processing, done).
import { Progress, Stack, Text } from '@mantine/core';

export function UploadProgress(p: { progress: number; pending: boolean; working: string; done?: string; testId: string }) {
  const processing = p.pending && p.progress >= 1;
  const percent = Math.round(p.progress * 100);
  return (
    <Stack gap={4}>
      <Progress
        value={percent}
        animated={processing}
        striped={processing}
        aria-label={processing ? p.working : 'Upload progress'}
        data-testid={`${p.testId}-progress`}
        data-value={percent}
        data-phase={processing ? 'processing' : p.pending ? 'uploading' : 'done'}
      />
      <Text size="sm" role="status" data-testid={`${p.testId}-phase`}>
        {processing ? `Uploaded; ${p.working.toLowerCase()}…` : p.pending ? `Uploading… ${percent} %` : (p.done ?? '')}
      </Text>
    </Stack>
  );
}
