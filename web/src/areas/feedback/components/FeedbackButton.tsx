// The header's feedback button: a dialog with the report's type, its message
// and an optional screenshot; the browser's console lines and the server's
// recent errors go along unless unticked.
import { Alert, Button, Checkbox, FileInput, Modal, Select, Stack, Text, Textarea } from '@mantine/core';
import { useState } from 'react';
import { FEEDBACK_TYPES } from '@/areas/feedback/api';
import { useSubmitReport } from '@/areas/feedback/hooks';
import { ErrorNote } from '@/components/ErrorNote';
import { consoleLines, installConsoleCapture } from '@/lib/consoleLog';

installConsoleCapture();

// The server takes reports up to 8 MiB; the screenshot travels as base64.
const MAX_SCREENSHOT = 5 * 1024 * 1024;

function dataURL(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error ?? new Error('could not read the file'));
    r.readAsDataURL(file);
  });
}

export function FeedbackButton() {
  const [open, setOpen] = useState(false);
  const [type, setType] = useState('bug');
  const [message, setMessage] = useState('');
  const [shot, setShot] = useState<File | null>(null);
  const [withConsole, setWithConsole] = useState(true);
  const [withErrors, setWithErrors] = useState(true);
  const [sent, setSent] = useState(false);
  const [fileError, setFileError] = useState('');
  const submit = useSubmitReport();

  const reset = () => {
    setMessage('');
    setShot(null);
    setFileError('');
    submit.reset();
  };
  const send = async () => {
    setFileError('');
    if (shot && shot.size > MAX_SCREENSHOT) {
      setFileError('The screenshot is larger than 5 MiB.');
      return;
    }
    const screenshot = shot ? await dataURL(shot) : undefined;
    submit.mutate(
      {
        report: {
          feedback_type: type,
          message,
          user_agent: navigator.userAgent,
          ...(screenshot ? { screenshot } : {}),
          ...(withConsole && consoleLines() ? { console_logs: consoleLines() } : {}),
        },
        attachErrors: withErrors,
      },
      { onSuccess: () => { setSent(true); reset(); setOpen(false); } },
    );
  };
  return (
    <>
      <Button variant="subtle" color="dark" size="xs" onClick={() => { setSent(false); setOpen(true); }}>
        Feedback
      </Button>
      {sent && (
        <Text size="xs" role="status" data-testid="feedback-sent">
          Thank you
        </Text>
      )}
      <Modal opened={open} onClose={() => setOpen(false)} title="Send feedback" closeButtonProps={{ 'aria-label': 'Close' }}>
        <Stack>
          <Select label="Type" data={FEEDBACK_TYPES} value={type} onChange={(v) => setType(v ?? 'bug')} allowDeselect={false} />
          <Textarea label="Message" required autosize minRows={4} value={message} onChange={(e) => setMessage(e.currentTarget.value)} />
          <FileInput label="Screenshot (optional)" accept="image/*" clearable clearButtonProps={{ 'aria-label': 'Remove the screenshot' }} value={shot} onChange={setShot} />
          <Checkbox label="Attach the browser's console log" checked={withConsole} onChange={(e) => setWithConsole(e.currentTarget.checked)} />
          <Checkbox label="Attach the server's recent errors" checked={withErrors} onChange={(e) => setWithErrors(e.currentTarget.checked)} />
          <Alert color="gray">
            The platform administrator reads every report. On a local installation that takes part in the federation, the
            report, with your user name and e-mail address, is also sent to the federation broker.
          </Alert>
          {fileError && <Alert color="red">{fileError}</Alert>}
          <ErrorNote error={submit.error} />
          <Button onClick={() => void send()} loading={submit.isPending} disabled={!message.trim()}>
            Send
          </Button>
        </Stack>
      </Modal>
    </>
  );
}
