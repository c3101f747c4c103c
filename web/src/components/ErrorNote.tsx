import { Alert } from '@mantine/core';

// The server's own error text, announced to assistive technology.
export function ErrorNote({ error }: { error: unknown }) {
  if (!error) return null;
  const text = error instanceof Error ? error.message : String(error);
  return (
    <Alert color="red" role="alert" variant="light" data-testid="error">
      {text}
    </Alert>
  );
}
