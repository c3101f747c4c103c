import { Alert, Text } from '@mantine/core';
import { ApiError } from '@/lib/api';

// The server's own error text, announced to assistive technology, with the
// detail the server gives beside it (what exactly a validation refused).
export function ErrorNote({ error }: { error: unknown }) {
  if (!error) return null;
  const text = error instanceof Error ? error.message : String(error);
  const details = error instanceof ApiError && typeof error.body.details === 'string' ? error.body.details : '';
  return (
    <Alert color="red" role="alert" variant="light" data-testid="error">
      {text}
      {details && (
        <Text size="sm" mt={4} data-testid="error-details" style={{ overflowWrap: 'anywhere' }}>
          {details}
        </Text>
      )}
    </Alert>
  );
}
