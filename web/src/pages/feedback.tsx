// The reports the user sent, newest first, with their status.
import { Badge, Loader, Stack, Table, Text, Title } from '@mantine/core';
import { useRequireSession } from '@/areas/account/hooks';
import { useOwnReports } from '@/areas/feedback/hooks';
import { RecordTable } from '@/components/RecordTable';
import { when } from '@/lib/format';

export default function MyReportsPage() {
  const me = useRequireSession();
  const list = useOwnReports(!!me);
  if (!me) return <Loader aria-label="Loading" />;
  return (
    <Stack>
      <Title order={1}>My reports</Title>
      <Text size="sm">Send a report with the Feedback button in the header.</Text>
      <RecordTable
        rows={list.data}
        error={list.error}
        empty="No reports yet."
        hint="The reports you send with the header's Feedback button are listed here with their status."
        testid="my-reports"
        head={['Sent', 'Type', 'Message', 'Screenshot', 'Status']}
        keyOf={(r) => r.id}
        cells={(r) => (
          <>
            <Table.Td>{when(r.created_at)}</Table.Td>
            <Table.Td>{r.feedback_type}</Table.Td>
            <Table.Td style={{ whiteSpace: 'pre-wrap' }}>{r.message}</Table.Td>
            <Table.Td>{r.has_screenshot ? 'yes' : ''}</Table.Td>
            <Table.Td>
              <Badge variant="light" data-testid={`status-${r.id}`}>
                {r.status}
              </Badge>
            </Table.Td>
          </>
        )}
      />
    </Stack>
  );
}
