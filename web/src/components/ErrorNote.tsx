import { Alert, Text } from '@mantine/core';
import { ApiError } from '@/lib/api';

// What the server adds to its error text about the cause, in the order shown.
const CAUSES = ['reason', 'detail', 'details', 'syntax_error', 'hint'];

function text(v: unknown): string {
  if (typeof v === 'string') return v;
  if (Array.isArray(v)) return v.map(text).join(', ');
  if (v && typeof v === 'object') return JSON.stringify(v);
  return v === undefined || v === null ? '' : String(v);
}

// The server's own error text, announced to assistive technology, with what
// the server gives beside it about the cause (what exactly a validation
// refused, the reason of a refusal, a hint). A server failure that names no
// cause says so, and where the cause is kept.
export function ErrorNote({ error }: { error: unknown }) {
  if (!error) return null;
  const message = error instanceof Error ? error.message : String(error);
  const body = error instanceof ApiError ? error.body : {};
  const causes = CAUSES.map((k) => text(body[k])).filter((t) => t && !message.includes(t));
  const allowed = Object.entries(body)
    .filter(([k]) => k.startsWith('allowed_'))
    .map(([k, v]) => `${k.replace(/_/g, ' ')}: ${text(v)}`);
  const bare = error instanceof ApiError && error.status >= 500 && causes.length === 0 && allowed.length === 0;
  return (
    <Alert color="red" role="alert" variant="light" data-testid="error">
      {message}
      {[...causes, ...allowed].map((t, i) => (
        <Text key={i} size="sm" mt={4} data-testid={i === 0 ? 'error-details' : undefined} style={{ overflowWrap: 'anywhere' }}>
          {t}
        </Text>
      ))}
      {bare && (
        <Text size="sm" mt={4} data-testid="error-details">
          The server failed (status {error.status}) without telling the browser why; the server&apos;s log records the cause.
        </Text>
      )}
    </Alert>
  );
}
