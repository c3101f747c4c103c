// Publishing the organisation's own insight to the hosted service: the slug
// of the first publication, then the public address, the version in force,
// republishing and revoking, and the publication history the ledger review
// keeps (shown to those who may read the review).
import { Alert, Anchor, Badge, Button, Checkbox, Group, Paper, Select, Stack, Table, Text, TextInput, Title } from '@mantine/core';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { ApiError } from '@/lib/api';
import { lastError } from '@/lib/mutations';
import type { Insight } from '../api';
import { usePublicationHistory, usePublish, useRevoke, type PublishAnswer } from '../sharing';
import { when } from '@/lib/format';

const LAYOUTS = ['tree', 'force', 'grid'];

function Reason({ error }: { error: unknown }) {
  if (!(error instanceof ApiError) || typeof error.body.reason !== 'string') return null;
  return <Text size="sm">{error.body.reason}</Text>;
}

export function PublishPanel({ insight }: { insight: Insight }) {
  const publish = usePublish(insight.id);
  const revoke = useRevoke(insight.id);
  const history = usePublicationHistory(insight.id, !!insight.public_slug);
  const [slug, setSlug] = useState('');
  const [layout, setLayout] = useState('tree');
  const [reason, setReason] = useState('');
  const [showReason, setShowReason] = useState(false);
  const [last, setLast] = useState<PublishAnswer | null>(null);
  const published = !!insight.public_slug;
  const revoked = !!insight.revoked_at && !insight.revoked_at.startsWith('0001-');
  const error = lastError(publish, revoke);

  return (
    <Paper withBorder p="md" data-testid="publish-panel">
      <Title order={2} size="h4" mb="sm">
        Publishing
      </Title>
      <Stack gap="sm">
        {!published && (
          <Group align="end">
            <TextInput
              label="Public slug"
              description="Lower-case letters, digits and hyphens; fixed once published"
              value={slug}
              onChange={(e) => setSlug(e.currentTarget.value)}
              w={320}
            />
            <Select label="Hero layout" data={LAYOUTS} value={layout} onChange={(v) => setLayout(v ?? 'tree')} allowDeselect={false} w={140} />
            <Button loading={publish.isPending} onClick={() => publish.mutate({ slug, hero_layout: layout, again: false }, { onSuccess: setLast })}>
              Publish
            </Button>
          </Group>
        )}
        {published && (
          <>
            <Group gap="xs" data-testid="publication">
              <Text size="sm">
                Slug <code>{insight.public_slug}</code>, version {insight.published_version ?? 0}
              </Text>
              {revoked ? <Badge color="red.9">revoked</Badge> : <Badge color="teal.9">published</Badge>}
            </Group>
            <Group align="end">
              <Select label="Hero layout" data={LAYOUTS} value={layout} onChange={(v) => setLayout(v ?? 'tree')} allowDeselect={false} w={140} />
              <Button loading={publish.isPending} onClick={() => publish.mutate({ hero_layout: layout, again: true }, { onSuccess: setLast })}>
                Republish
              </Button>
            </Group>
            <Group align="end">
              <TextInput label="Reason for revoking" value={reason} onChange={(e) => setReason(e.currentTarget.value)} w={320} />
              <Checkbox label="Show the reason publicly" checked={showReason} onChange={(e) => setShowReason(e.currentTarget.checked)} />
              <Button color="red.9" loading={revoke.isPending} onClick={() => revoke.mutate({ reason, show: showReason })}>
                Revoke
              </Button>
            </Group>
          </>
        )}
        {last && (
          <Alert color={last.same_content ? 'gray' : 'teal'} data-testid="publish-result">
            {last.same_content ? `Nothing changed since version ${last.version}.` : `Published version ${last.version}.`}{' '}
            <Anchor href={last.public_url} target="_blank" rel="noreferrer">
              {last.public_url}
            </Anchor>
          </Alert>
        )}
        <ErrorNote error={error} />
        <Reason error={error} />
        {published && (history.data?.length ?? 0) > 0 && (
          <Table data-testid="publication-history">
            <Table.Thead>
              <Table.Tr>
                <Table.Th>Event</Table.Th>
                <Table.Th>When</Table.Th>
                <Table.Th>By</Table.Th>
                <Table.Th>Ledger transaction</Table.Th>
              </Table.Tr>
            </Table.Thead>
            <Table.Tbody>
              {(history.data ?? []).map((e) => (
                <Table.Tr key={e.id}>
                  <Table.Td>{e.action}</Table.Td>
                  <Table.Td>{when(e.timestamp)}</Table.Td>
                  <Table.Td>{e.actor}</Table.Td>
                  <Table.Td>{e.tx_id || '—'}</Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
        )}
      </Stack>
    </Paper>
  );
}
