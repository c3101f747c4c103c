// Import jobs as the server keeps them: how far one has got (rows written of
// the rows its upload holds), the rows written of types the tenant's schema
// does not declare, and the list of the tenant's jobs with their status,
// counts, refused rows and those warnings.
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

// The types the kept warnings name, each once, in the order they first
// appear.
function undeclaredTypes(warnings: string[]): string[] {
  const types: string[] = [];
  for (const w of warnings) {
    const m = /node type ("(?:[^"\\]|\\.)*") is not declared/.exec(w);
    if (!m) continue;
    let t: string;
    try {
      t = JSON.parse(m[1]) as string;
    } catch {
      continue;
    }
    if (!types.includes(t)) types.push(t);
  }
  return types;
}

// "3 rows of types the schema does not declare: malware, tool", or nothing
// when every row's type is declared.
export function undeclaredSummary(job: ImportJob): string | null {
  const count = job.items_undeclared_type ?? 0;
  if (count === 0) return null;
  const types = undeclaredTypes(job.warnings ?? []);
  const what = count === 1 ? `1 row of a type the schema does not declare` : `${n(count)} rows of types the schema does not declare`;
  return types.length > 0 ? `${what}: ${types.join(', ')}` : what;
}

// The rows written although the schema does not declare their type, apart
// from the rows refused: the summary and the warnings the server kept.
export function JobWarnings({ job, testId }: { job: ImportJob; testId: string }) {
  const warnings = job.warnings ?? [];
  const summary = undeclaredSummary(job);
  if (!summary && warnings.length === 0) return null;
  return (
    <div data-testid={testId}>
      {summary && (
        <Text size="sm" fw={500} data-testid={`${testId}-summary`}>
          {summary}; they were imported all the same.
        </Text>
      )}
      {warnings.length > 0 && (
        <List size="sm" type="ordered" data-testid={`${testId}-list`}>
          {warnings.map((w, i) => (
            <List.Item key={`${i}:${w}`}>{w}</List.Item>
          ))}
        </List>
      )}
      {job.items_undeclared_type > warnings.length && (
        <Text size="xs" c="dimmed">
          The first {n(warnings.length)} of {n(job.items_undeclared_type)} are kept.
        </Text>
      )}
    </div>
  );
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
          <Table.Th>Warnings</Table.Th>
        </Table.Tr>
      </Table.Thead>
      <Table.Tbody>
        {jobs.map((j) => (
          <Table.Tr key={j.id} data-job={j.id} data-status={j.status}>
            <Table.Td>{when(j.created_at)}</Table.Td>
            <Table.Td>{KIND_LABEL[j.kind] ?? j.kind}</Table.Td>
            <Table.Td miw={120}>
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
            <Table.Td>
              {(j.warnings ?? []).length === 0 && !j.items_undeclared_type ? (
                <Text size="sm">{j.status === 'completed' ? 'none' : '—'}</Text>
              ) : (
                <JobWarnings job={j} testId="job-warnings" />
              )}
            </Table.Td>
          </Table.Tr>
        ))}
      </Table.Tbody>
    </Table>
  );
}
