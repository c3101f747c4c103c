// The inventory: the tenant's systems and software products, searched,
// sorted, counted and paged by the server.
import { Anchor, Button, Group, Pagination, SegmentedControl, Select, Stack, Table, Text, TextInput, Title } from '@mantine/core';
import Link from 'next/link';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { useNodePage } from '@/areas/graph/hooks';
import { InventoryNav } from '@/areas/inventory/components/InventoryNav';
import { ErrorNote } from '@/components/ErrorNote';
import type { GraphNode } from '@/lib/types';
import { when } from '@/lib/format';

const PAGE = 25;
const SORTS = [
  { value: '-created_at', label: 'Newest' },
  { value: 'created_at', label: 'Oldest' },
  { value: '-updated_at', label: 'Recently updated' },
];
const KINDS = [
  { value: 'system', label: 'Systems' },
  { value: 'software_product', label: 'Products' },
];

function text(n: GraphNode, key: string): string {
  const v = n.properties?.[key];
  return typeof v === 'string' ? v : '';
}

export default function InventoryPage() {
  const me = useRequireSession();
  const [kind, setKind] = useState('system');
  const [q, setQ] = useState('');
  const [search, setSearch] = useState('');
  const [sort, setSort] = useState('-created_at');
  const [page, setPage] = useState(1);
  const nodes = useNodePage({ q: search, type: kind, tlp: null, label: '', sort, page, size: PAGE }, !!me);
  const rows = nodes.data?.items ?? [];
  const total = nodes.data?.total ?? 0;
  const pages = Math.max(1, Math.ceil(total / PAGE));
  if (!me) return null;
  const systems = kind === 'system';
  return (
    <Stack>
      <Title order={1} size="h2">
        Inventory
      </Title>
      <InventoryNav />
      <SegmentedControl aria-label="Show" data={KINDS} value={kind} onChange={(v) => (setKind(v), setPage(1))} w={260} />
      <form
        onSubmit={(e) => {
          e.preventDefault();
          setSearch(q.trim());
          setPage(1);
        }}
      >
        <Group align="end">
          <TextInput label="Search" data-search placeholder="names, addresses, versions" value={q} onChange={(e) => setQ(e.currentTarget.value)} />
          <Select label="Sort" data={SORTS} value={sort} onChange={(v) => (setSort(v ?? '-created_at'), setPage(1))} allowDeselect={false} />
          <Button type="submit" variant="default">
            Find
          </Button>
        </Group>
      </form>
      <ErrorNote error={nodes.error} />
      <Text size="sm" role="status">
        {nodes.isLoading ? 'Loading…' : `${total} ${systems ? 'systems' : 'products'}`}
      </Text>
      <Table striped data-testid="inventory-table">
        <Table.Thead>
          <Table.Tr>
            {(systems ? ['Host', 'Domain', 'Address', 'OS', 'Source', 'Last seen'] : ['Product', 'Vendor', 'Version', 'CPE', 'Source']).map((h) => (
              <Table.Th key={h}>{h}</Table.Th>
            ))}
          </Table.Tr>
        </Table.Thead>
        <Table.Tbody>
          {rows.map((n) => (
            <Table.Tr key={n.id}>
              {systems ? (
                <>
                  <Table.Td>
                    <Anchor component={Link} href={`/inventory/exposures/?system=${n.id}`}>
                      {text(n, 'hostname')}
                    </Anchor>
                  </Table.Td>
                  <Table.Td>{text(n, 'domain')}</Table.Td>
                  <Table.Td>{text(n, 'ip')}</Table.Td>
                  <Table.Td>{text(n, 'os')}</Table.Td>
                  <Table.Td>{text(n, 'inventory_source')}</Table.Td>
                  <Table.Td>{when(n.last_observed)}</Table.Td>
                </>
              ) : (
                <>
                  <Table.Td>
                    <Anchor component={Link} href={`/graph/nodes/${n.id}/`}>
                      {text(n, 'name')}
                    </Anchor>
                  </Table.Td>
                  <Table.Td>{text(n, 'vendor')}</Table.Td>
                  <Table.Td>{text(n, 'version')}</Table.Td>
                  <Table.Td>{text(n, 'cpe')}</Table.Td>
                  <Table.Td>{text(n, 'inventory_source')}</Table.Td>
                </>
              )}
            </Table.Tr>
          ))}
        </Table.Tbody>
      </Table>
      {pages > 1 && <Pagination total={pages} value={page} onChange={setPage} aria-label="Pages" />}
    </Stack>
  );
}
