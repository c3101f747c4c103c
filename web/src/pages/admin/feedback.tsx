// Every feedback report of the installation, oldest first, a page at a time,
// filtered by type and status; a report opens in full beside the list, with
// its status and the filing of an issue. Platform administrators only.
import { Badge, Button, Grid, Group, Loader, Pagination, Select, Stack, Table, Text, Title } from '@mantine/core';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { AdminNav } from '@/areas/admin/components/AdminNav';
import { FEEDBACK_STATUSES, FEEDBACK_TYPES } from '@/areas/feedback/api';
import { ReportDetail } from '@/areas/feedback/components/ReportDetail';
import { useInbox } from '@/areas/feedback/hooks';
import { RecordTable } from '@/components/RecordTable';
import { when } from '@/lib/format';

const PAGE_SIZE = 25;

export default function AdminFeedbackPage() {
  const me = useRequireSession();
  const [page, setPage] = useState(1);
  const [type, setType] = useState('');
  const [status, setStatus] = useState('');
  const [open, setOpen] = useState<string | null>(null);
  const list = useInbox(page, { type, status }, !!me);
  if (!me) return <Loader aria-label="Loading" />;
  const total = list.data?.total ?? 0;
  return (
    <Stack data-testid="feedback-page" data-busy={String(list.isFetching)}>
      <Title order={1}>Feedback</Title>
      <AdminNav />
      <Group align="end">
        <Select label="Type" data={FEEDBACK_TYPES} value={type || null} clearable placeholder="Any"
          onChange={(v) => { setType(v ?? ''); setPage(1); }} />
        <Select label="Status" data={FEEDBACK_STATUSES} value={status || null} clearable placeholder="Any"
          onChange={(v) => { setStatus(v ?? ''); setPage(1); }} />
        <Text size="sm" data-testid="feedback-total">
          {total} reports
        </Text>
      </Group>
      <Grid>
        <Grid.Col span={{ base: 12, md: open ? 6 : 12 }}>
          <RecordTable
            rows={list.data?.items}
            error={list.error}
            empty="No reports."
            testid="feedback-inbox"
            head={['Sent', 'Type', 'Message', 'From', 'Status', '']}
            keyOf={(f) => f.id}
            cells={(f) => (
              <>
                <Table.Td>{when(f.created_at)}</Table.Td>
                <Table.Td>{f.feedback_type}</Table.Td>
                <Table.Td style={{ maxWidth: 320, overflow: 'hidden', textOverflow: 'ellipsis' }}>{f.message}</Table.Td>
                <Table.Td>{f.user?.email ?? f.source_public_url ?? f.external_source ?? ''}</Table.Td>
                <Table.Td>
                  <Badge variant="light">{f.status}</Badge>
                </Table.Td>
                <Table.Td>
                  <Button size="xs" variant="light" onClick={() => setOpen(f.id)} aria-label={`Open report ${f.message}`}>
                    Open
                  </Button>
                </Table.Td>
              </>
            )}
          />
          {total > PAGE_SIZE && <Pagination mt="sm" total={Math.ceil(total / PAGE_SIZE)} value={page} onChange={setPage} />}
        </Grid.Col>
        {open && (
          <Grid.Col span={{ base: 12, md: 6 }}>
            <ReportDetail key={open} id={open} />
          </Grid.Col>
        )}
      </Grid>
    </Stack>
  );
}
