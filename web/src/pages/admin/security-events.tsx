// The security events of the whole installation, newest first, a page at a
// time, filtered by type on the server. Platform administrators only.
import { Loader, Pagination, Stack, Table, TextInput, Title } from '@mantine/core';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { AdminNav } from '@/areas/admin/components/AdminNav';
import { useSecurityEvents } from '@/areas/admin/hooks';
import { RecordTable } from '@/components/RecordTable';
import { when } from '@/lib/format';

export default function SecurityEventsPage() {
  const me = useRequireSession();
  const [page, setPage] = useState(1);
  const [type, setType] = useState('');
  const events = useSecurityEvents(page, type, !!me);
  if (!me) return <Loader aria-label="Loading" />;
  const total = events.data?.total ?? 0;
  return (
    <Stack>
      <Title order={1}>Security events</Title>
      <AdminNav />
      <TextInput
        label="Event type"
        placeholder="all"
        value={type}
        onChange={(e) => {
          setType(e.currentTarget.value);
          setPage(1);
        }}
      />
      <RecordTable
        rows={events.data?.items}
        error={events.error}
        empty="No security events."
        testid="security-events"
        head={['When', 'Type', 'Severity', 'Outcome', 'Actor', 'Address', 'Path']}
        keyOf={(e) => e.id}
        cells={(e) => (
          <>
            <Table.Td>{when(e.created_at)}</Table.Td>
            <Table.Td>{e.event_type}</Table.Td>
            <Table.Td>{e.severity ?? ''}</Table.Td>
            <Table.Td>{e.outcome ?? ''}</Table.Td>
            <Table.Td>{e.actor_email ?? ''}</Table.Td>
            <Table.Td>{e.actor_ip ?? ''}</Table.Td>
            <Table.Td>{e.request_path ?? ''}</Table.Td>
          </>
        )}
      />
      {total > 50 && <Pagination total={Math.ceil(total / 50)} value={page} onChange={setPage} />}
    </Stack>
  );
}
