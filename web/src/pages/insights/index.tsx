// The organisation's insights and those shared into its consortia: the list
// with search and filters beside the count each filter value would give, the
// calendar of the user's own insights, the editor of a new one, and compose
// (a new one with its indicator nodes and actions).
import { Alert, Anchor, Badge, Button, Chip, Group, Pagination, Paper, SimpleGrid, Stack, Table, Text, TextInput, Title } from '@mantine/core';
import Link from 'next/link';
import { useRouter } from 'next/router';
import { useState } from 'react';
import { can, useRequireSession } from '@/areas/account/hooks';
import type { Filter } from '@/areas/insights/api';
import { ActivityCalendar } from '@/areas/insights/components/ActivityCalendar';
import { ComposeForm } from '@/areas/insights/components/ComposeForm';
import { InsightEditor } from '@/areas/insights/components/InsightEditor';
import { useCreateInsight, useInsightFacets, useInsightList } from '@/areas/insights/hooks';
import { EmptyState } from '@/components/EmptyState';
import { ErrorNote } from '@/components/ErrorNote';
import { TlpBadge } from '@/components/TlpBadge';
import { day } from '@/lib/format';

const EMPTY: Filter = { tlp: '', source: '', form: '', q: '' };

function FacetChips({
  label,
  counts,
  value,
  onChange,
}: {
  label: string;
  counts: Record<string, number>;
  value: string;
  onChange: (v: string) => void;
}) {
  // A facet without values says nothing.
  if (Object.keys(counts).length === 0) return null;
  return (
    <Group gap="xs" role="group" aria-label={label}>
      <Text size="sm" fw={600} w={60}>
        {label}
      </Text>
      {Object.entries(counts).map(([k, n]) => (
        <Chip key={k} size="xs" checked={value === k} onChange={() => onChange(value === k ? '' : k)} data-facet={`${label}:${k}`}>
          {k} ({n})
        </Chip>
      ))}
    </Group>
  );
}

export default function InsightsPage() {
  const me = useRequireSession();
  const router = useRouter();
  const [filter, setFilter] = useState<Filter>(EMPTY);
  const [search, setSearch] = useState('');
  const [page, setPage] = useState(1);
  const [writing, setWriting] = useState(false);
  const [composing, setComposing] = useState(false);
  const enabled = !!me && can(me, 'can_view_insights');
  const list = useInsightList(filter, (page - 1) * 50, enabled);
  const facets = useInsightFacets(filter, enabled);
  const create = useCreateInsight();
  const set = (k: keyof Filter) => (v: string) => {
    setPage(1);
    setFilter((f) => ({ ...f, [k]: v }));
  };

  if (!me) return null;
  if (!can(me, 'can_view_insights')) return <Alert color="gray">Insights are not part of your role.</Alert>;
  const rows = list.data?.rows ?? [];
  const f = facets.data;
  const filtered = Object.values(filter).some((v) => v !== '');
  // Nothing to filter: the database holds no insight the user may read.
  const none = !!list.data && list.data.total === 0 && !filtered;
  return (
    <Stack maw={1200}>
      <Group justify="space-between">
        <Title order={1} size="h2">
          Insights
        </Title>
        <Group>
          <Button variant="default" onClick={() => setComposing(true)} disabled={composing}>
            Compose with nodes
          </Button>
          <Button onClick={() => setWriting(true)} disabled={writing}>
            New insight
          </Button>
        </Group>
      </Group>
      {composing && (
        <Paper withBorder p="md">
          <ComposeForm onCancel={() => setComposing(false)} />
        </Paper>
      )}
      {writing && (
        <Paper withBorder p="md" data-testid="new-insight">
          <InsightEditor
            initial={{ tlp: 'white', impact: 'unknown' }}
            busy={create.isPending}
            error={create.error}
            saveLabel="Create insight"
            onCancel={() => setWriting(false)}
            onSave={(t) =>
              create.mutate(t, {
                onSuccess: (made) => {
                  setWriting(false);
                  void router.push(`/insights/${made.id}/`);
                },
              })
            }
          />
        </Paper>
      )}
      <SimpleGrid cols={{ base: 1, lg: 2 }}>
        <Paper withBorder p="md">
          <form
            onSubmit={(e) => {
              e.preventDefault();
              set('q')(search.trim());
            }}
          >
            <Group align="end">
              <TextInput label="Search titles and summaries" data-search value={search} onChange={(e) => setSearch(e.currentTarget.value)} w={320} />
              <Button type="submit" variant="default">
                Search
              </Button>
            </Group>
          </form>
          {f && !none && (
            <Stack gap="xs" mt="sm" data-testid="facets">
              <FacetChips label="TLP" counts={f.tlp} value={filter.tlp} onChange={set('tlp')} />
              <FacetChips label="Form" counts={f.form} value={filter.form} onChange={set('form')} />
              <FacetChips label="Source" counts={f.source} value={filter.source} onChange={set('source')} />
              <Text size="sm" data-testid="facet-total">
                {f.total} matching
              </Text>
            </Stack>
          )}
        </Paper>
        <ActivityCalendar enabled={enabled} />
      </SimpleGrid>
      <ErrorNote error={list.error ?? facets.error} />
      {none && (
        <EmptyState
          title="No insights yet"
          action={
            <Button onClick={() => setWriting(true)} disabled={writing}>
              Write the first insight
            </Button>
          }
        >
          Insights are the organisation&apos;s written findings, each with its TLP, the nodes it is about and its
          status from draft to published. Write one, or compose one from nodes of the graph.
        </EmptyState>
      )}
      {list.data && rows.length === 0 && !none && (
        <EmptyState
          title="No insight matches"
          action={
            <Button variant="default" onClick={() => (setSearch(''), setPage(1), setFilter(EMPTY))}>
              Clear the filters
            </Button>
          }
        >
          No insight has what the search and the chosen filters ask for.
        </EmptyState>
      )}
      {rows.length > 0 && (
        <Table striped data-testid="insight-table">
          <Table.Thead>
            <Table.Tr>
              <Table.Th>Title</Table.Th>
              <Table.Th>TLP</Table.Th>
              <Table.Th>Status</Table.Th>
              <Table.Th>Contributor</Table.Th>
              <Table.Th>Created</Table.Th>
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {rows.map((r) => (
              <Table.Tr key={r.id} data-insight={r.id}>
                <Table.Td>
                  <Anchor component={Link} href={`/insights/${r.id}/`} fw={600}>
                    {r.title}
                  </Anchor>
                  {r.preview && (
                    <Text size="xs" c="dark.5" lineClamp={2}>
                      {r.preview}
                    </Text>
                  )}
                </Table.Td>
                <Table.Td>
                  <TlpBadge tlp={r.tlp} />
                </Table.Td>
                <Table.Td>
                  <Badge variant="light">{r.insight_status ?? 'draft'}</Badge>
                </Table.Td>
                <Table.Td>{r.attribution?.display ?? r.edges.creator?.username ?? ''}</Table.Td>
                <Table.Td>{day(r.created_at)}</Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      )}
      {list.data && list.data.total > 50 && (
        <Pagination
          total={Math.ceil(list.data.total / 50)}
          value={page}
          onChange={setPage}
          aria-label="Pages of the insights"
          getItemProps={(p) => ({ 'aria-label': `Page ${p}` })}
          getControlProps={(control) => ({ 'aria-label': `${control} page` })}
        />
      )}
    </Stack>
  );
}
