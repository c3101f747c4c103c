// The tenant's imports as the server keeps them, newest first: each one's
// status, its rows written of the rows its upload held, the rows it refused
// with the server's reasons, and the warnings of rows written of types the
// schema does not declare. Read again while one is running.
import { Anchor, Stack, Text, Title } from '@mantine/core';
import Link from 'next/link';
import { useRequireSession } from '@/areas/account/hooks';
import { ImportJobsTable } from '@/areas/graph/components/ImportJobs';
import { useImportJobs } from '@/areas/graph/hooks';
import { EmptyState } from '@/components/EmptyState';
import { ErrorNote } from '@/components/ErrorNote';

export default function ImportJobsPage() {
  const me = useRequireSession();
  const first = useImportJobs();
  const running = (first.data ?? []).some((j) => j.status === 'running');
  const jobs = useImportJobs(running ? 1000 : false);
  if (!me) return null;
  const list = jobs.data ?? [];
  return (
    <Stack>
      <Title order={1} size="h2">
        Import jobs
      </Title>
      <ErrorNote error={jobs.error} />
      {jobs.isLoading ? (
        <Text role="status">Loading…</Text>
      ) : list.length === 0 ? (
        <EmptyState
          title="No imports yet"
          testid="import-jobs-empty"
          action={
            <Anchor component={Link} href="/graph/import/">
              Import a file
            </Anchor>
          }
        >
          Each file imported on the Import page, or sent to the import routes, is listed here with its progress and the rows it refused.
        </EmptyState>
      ) : (
        <>
          <Text size="sm" role="status">
            {list.length} imports{running ? ', one or more still running' : ''}.
          </Text>
          <ImportJobsTable jobs={list} />
        </>
      )}
    </Stack>
  );
}
