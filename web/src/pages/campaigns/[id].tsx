// One campaign: its fields, editing (every field is replaced) and archiving,
// and the insights linked to it that the reader's clearance admits, with
// linking an insight picked by search and unlinking.
import { Alert, Anchor, Badge, Button, Group, Paper, Stack, Table, Text, Title } from '@mantine/core';
import Link from 'next/link';
import { useRouter } from 'next/router';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { CampaignForm } from '@/areas/campaigns/components/CampaignForm';
import { useArchiveCampaign, useCampaign, useLinkInsight, useUnlinkInsight, useUpdateCampaign } from '@/areas/campaigns/hooks';
import { InsightPicker } from '@/areas/insights/components/InsightPicker';
import { ErrorNote } from '@/components/ErrorNote';
import { TlpBadge } from '@/components/TlpBadge';
import { lastError } from '@/lib/mutations';

export default function CampaignPage() {
  const me = useRequireSession();
  const router = useRouter();
  const id = typeof router.query.id === 'string' ? router.query.id : '';
  const ready = !!me && router.isReady && id !== '' && id !== '[id]';
  const got = useCampaign(id, ready);
  const update = useUpdateCampaign(id);
  const archive = useArchiveCampaign(id);
  const link = useLinkInsight(id);
  const unlink = useUnlinkInsight(id);
  const [editing, setEditing] = useState(false);
  const [insight, setInsight] = useState<string | null>(null);

  if (!me) return null;
  if (got.error) return <ErrorNote error={got.error} />;
  if (!got.data) return <Text role="status">Loading…</Text>;
  const c = got.data;
  return (
    <Stack maw={1200}>
      <Group justify="space-between" align="start">
        <Stack gap={4}>
          <Title order={1} size="h2">
            {c.name}
          </Title>
          <Group gap="xs">
            <TlpBadge tlp={c.tlp} />
            <Badge variant="light">{c.impact}</Badge>
            {c.active && <Badge variant="outline">active</Badge>}
            {c.targeted && <Badge variant="outline">targeted</Badge>}
          </Group>
        </Stack>
        {!editing && (
          <Group>
            <Button variant="default" onClick={() => setEditing(true)}>
              Edit
            </Button>
            <Button variant="default" loading={archive.isPending} onClick={() => archive.mutate(undefined, { onSuccess: () => void router.push('/campaigns/') })}>
              Archive
            </Button>
          </Group>
        )}
      </Group>
      {editing ? (
        <Paper withBorder p="md">
          <CampaignForm
            initial={{
              name: c.name,
              description: c.description,
              objective: c.objective,
              impact: c.impact,
              query: c.query,
              tlp: c.tlp,
              targeted: c.targeted,
              active: c.active,
            }}
            busy={update.isPending}
            error={update.error}
            saveLabel="Save"
            onCancel={() => setEditing(false)}
            onSave={(f) => update.mutate(f, { onSuccess: () => setEditing(false) })}
          />
        </Paper>
      ) : (
        <Paper withBorder p="md">
          {c.description && <Text>{c.description}</Text>}
          {c.objective && <Text size="sm">Objective: {c.objective}</Text>}
          {c.query && (
            <Text size="sm">
              Query: <code>{c.query}</code>
            </Text>
          )}
        </Paper>
      )}
      <Paper withBorder p="md">
        <Title order={2} size="h4" mb="sm">
          Linked insights
        </Title>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            if (insight) link.mutate(insight, { onSuccess: () => setInsight(null) });
          }}
        >
          <Group align="end" mb="sm">
            <InsightPicker label="Insight" value={insight} onChange={setInsight} />
            <Button type="submit" variant="default" loading={link.isPending} disabled={!insight}>
              Link insight
            </Button>
          </Group>
        </form>
        <ErrorNote error={lastError(link, unlink, archive)} />
        {c.insights.length === 0 && <Alert color="gray">No insight is linked.</Alert>}
        {c.insights.length > 0 && (
          <Table data-testid="linked-insights">
            <Table.Tbody>
              {c.insights.map((i) => (
                <Table.Tr key={i.id} data-insight={i.id}>
                  <Table.Td>
                    <Anchor component={Link} href={`/insights/${i.id}/`}>
                      {i.title}
                    </Anchor>
                  </Table.Td>
                  <Table.Td>
                    <TlpBadge tlp={i.tlp} />
                  </Table.Td>
                  <Table.Td>{i.impact}</Table.Td>
                  <Table.Td>
                    <Button size="compact-xs" variant="subtle" onClick={() => unlink.mutate(i.id)}>
                      Unlink
                    </Button>
                  </Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
        )}
      </Paper>
    </Stack>
  );
}
