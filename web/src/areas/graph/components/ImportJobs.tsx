// Import jobs as the server keeps them: how far one has got (rows written of
// the rows its upload holds), and the list of the tenant's jobs with their
// status, counts and refused rows.
import { Badge, List, Table, Text } from '@mantine/core';
import { when } from '@/lib/format';
import { inRowOrder, type ImportJob } from '../api';

const n = (v: number) => v.toLocaleString('en');

// "rows" for a CSV file, "items" for what holds nodes and edges.
export function unitOf(job: ImportJob): string {
  return job.kind === 'csv' ? 'rows' : 'items';
}

// How far the job has got: while it runs, rows written of the total; once it
// has answered, also how many were refused.
export function jobProgress(job: ImportJob): string {
  const done = `${n(job.items_written)} of ${n(job.items_total)} ${unitOf(job)} written`;
  if (job.status === 'running') return done;
  if (job.status === 'interrupted') return `${done}; interrupted: send the same file again to resume`;
  return job.items_failed > 0 ? `${done}, ${n(job.items_failed)} refused` : done;
}

const STATUS_COLOR: Record<ImportJob['status'], string> = { running: 'blue.9', completed: 'teal.9', interrupted: 'orange.9' };
const KIND_LABEL: Record<ImportJob['kind'], string> = { csv: 'CSV nodes', stix: 'STIX bundle', bulk: 'JSON nodes and edges', edges: 'JSON edges' };

export function ImportJobsTable({ jobs }: { jobs: ImportJob[] }) {
  return (
    <Table data-testid="import-jobs" verticalSpacing="xs">
      <Table.Thead>
        <Table.Tr>
          <Table.Th>Started</Table.Th>
          <Table.Th>Import</Table.Th>
          <Table.Th>Status</Table.Th>
          <Table.Th>Progress</Table.Th>
          <Table.Th>Refused</Table.Th>
        </Table.Tr>
      </Table.Thead>
      <Table.Tbody>
        {jobs.map((j) => (
          <Table.Tr key={j.id} data-job={j.id} data-status={j.status}>
            <Table.Td>{when(j.created_at)}</Table.Td>
            <Table.Td>{KIND_LABEL[j.kind] ?? j.kind}</Table.Td>
            <Table.Td>
              <Badge color={STATUS_COLOR[j.status] ?? 'gray.7'}>
                {j.status}
              </Badge>
            </Table.Td>
            <Table.Td data-testid="job-progress">{jobProgress(j)}</Table.Td>
            <Table.Td>
              {j.errors.length === 0 ? (
                <Text size="sm">{j.status === 'completed' ? 'none' : '—'}</Text>
              ) : (
                <>
                  <List size="sm" type="ordered" data-testid="job-errors">
                    {inRowOrder(j.errors).map((e, i) => (
                      <List.Item key={`${i}:${e}`}>{e}</List.Item>
                    ))}
                  </List>
                  {j.items_failed > j.errors.length && (
                    <Text size="xs" c="dimmed">
                      The first {n(j.errors.length)} of {n(j.items_failed)} are kept; the import&apos;s answer listed them all.
                    </Text>
                  )}
                </>
              )}
            </Table.Td>
          </Table.Tr>
        ))}
      </Table.Tbody>
    </Table>
  );
}
