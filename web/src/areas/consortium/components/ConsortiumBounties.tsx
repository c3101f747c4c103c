// The consortium's bounties for detection content: posting one (for the
// organisation's operators and administrators), the list, and for one bounty
// its submissions with their syntax verdicts, submitting a detection and the
// poster's approval that pays the reward.
import { Badge, Button, Code, Group, NumberInput, Select, Stack, Table, Text, TextInput, Textarea } from '@mantine/core';
import { useState } from 'react';
import { ApiError } from '@/lib/api';
import { ErrorNote } from '@/components/ErrorNote';
import { TlpBadge } from '@/components/TlpBadge';
import {
  ARTIFACT_TYPES,
  type ConsortiumBounty,
  useApproveDetection,
  useConsortiumBounties,
  useDetections,
  usePostConsortiumBounty,
  useSubmitDetection,
} from '../bounties';

export function ConsortiumBounties({ consortium, tenant, mayPost }: { consortium: string; tenant?: string; mayPost: boolean }) {
  const list = useConsortiumBounties(consortium);
  const [open, setOpen] = useState('');
  const chosen = (list.data ?? []).find((b) => b.id === open);
  return (
    <Stack gap="sm">
      {mayPost && <PostBounty consortium={consortium} />}
      <ErrorNote error={list.error} />
      <Table data-testid="consortium-bounties">
        <Table.Thead>
          <Table.Tr>
            <Table.Th>Title</Table.Th>
            <Table.Th>Type</Table.Th>
            <Table.Th>Reward</Table.Th>
            <Table.Th>TLP</Table.Th>
            <Table.Th>Status</Table.Th>
            <Table.Th>Posted by</Table.Th>
            <Table.Th />
          </Table.Tr>
        </Table.Thead>
        <Table.Tbody>
          {(list.data ?? []).map((b) => (
            <Table.Tr key={b.id}>
              <Table.Td>{b.title}</Table.Td>
              <Table.Td>{b.artifact_type}</Table.Td>
              <Table.Td>{(b.reward_amount ?? 0).toString()} NQX</Table.Td>
              <Table.Td>
                <TlpBadge tlp={b.tlp} />
              </Table.Td>
              <Table.Td>{b.status}</Table.Td>
              <Table.Td>{b.attribution?.display ?? b.edges.tenant?.name}</Table.Td>
              <Table.Td>
                <Button size="xs" variant="default" onClick={() => setOpen(open === b.id ? '' : b.id)}>
                  {open === b.id ? 'Close' : `Open ${b.title}`}
                </Button>
              </Table.Td>
            </Table.Tr>
          ))}
        </Table.Tbody>
      </Table>
      {list.data && list.data.length === 0 && (
        <Text size="sm" c="dimmed">
          No bounties in this consortium yet.
        </Text>
      )}
      {chosen && <BountyDetail key={chosen.id} consortium={consortium} b={chosen} poster={chosen.edges.tenant?.id === tenant} mayApprove={mayPost} />}
    </Stack>
  );
}

function PostBounty({ consortium }: { consortium: string }) {
  const post = usePostConsortiumBounty(consortium);
  const [title, setTitle] = useState('');
  const [description, setDescription] = useState('');
  const [type, setType] = useState('yara_rule');
  const [reward, setReward] = useState<number | string>(10);
  const [tlp, setTlp] = useState('green');
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        post.mutate(
          { title, description, artifact_type: type, reward_nqx: Number(reward) || 0, tlp, deadline: '' },
          { onSuccess: () => (setTitle(''), setDescription('')) },
        );
      }}
    >
      <Stack gap="xs">
        <Group grow align="end">
          <TextInput label="Bounty title" required value={title} onChange={(e) => setTitle(e.currentTarget.value)} />
          <Select label="Artifact type" data={ARTIFACT_TYPES} value={type} onChange={(v) => setType(v ?? 'yara_rule')} allowDeselect={false} />
          <NumberInput label="Reward (NQX)" min={0} decimalScale={2} value={reward} onChange={setReward} />
          <Select label="TLP" data={['white', 'green', 'amber', 'red']} value={tlp} onChange={(v) => setTlp(v ?? 'green')} allowDeselect={false} />
        </Group>
        <Textarea label="What is wanted" autosize minRows={2} value={description} onChange={(e) => setDescription(e.currentTarget.value)} />
        <ErrorNote error={post.error} />
        <Group>
          <Button type="submit" loading={post.isPending}>
            Post and hold the reward in escrow
          </Button>
        </Group>
      </Stack>
    </form>
  );
}

function BountyDetail({ consortium, b, poster, mayApprove }: { consortium: string; b: ConsortiumBounty; poster: boolean; mayApprove: boolean }) {
  const detections = useDetections(consortium, b.id);
  const submit = useSubmitDetection(consortium, b.id);
  const approve = useApproveDetection(consortium, b.id);
  const [content, setContent] = useState('');
  const refused = submit.error instanceof ApiError ? submit.error.body.syntax_error : undefined;
  const open = b.status === 'open';
  return (
    <Stack gap="xs" data-testid="consortium-bounty">
      <Text fw={600}>{b.title}</Text>
      {b.description && <Text size="sm">{b.description}</Text>}
      <Table data-testid="detections">
        <Table.Thead>
          <Table.Tr>
            <Table.Th>By</Table.Th>
            <Table.Th>Content</Table.Th>
            <Table.Th>Syntax</Table.Th>
            <Table.Th>Status</Table.Th>
            <Table.Th />
          </Table.Tr>
        </Table.Thead>
        <Table.Tbody>
          {(detections.data ?? []).map((d) => (
            <Table.Tr key={d.id}>
              <Table.Td>{d.attribution?.display ?? d.edges.author?.username}</Table.Td>
              <Table.Td>
                <Code block>{d.content}</Code>
              </Table.Td>
              <Table.Td>
                {(d.score_syntax ?? 0).toString()}
                {d.syntax_error && <Text size="xs">{d.syntax_error}</Text>}
              </Table.Td>
              <Table.Td>{d.status}</Table.Td>
              <Table.Td>
                {poster && mayApprove && open && d.status === 'pending' && (
                  <Button size="xs" loading={approve.isPending} onClick={() => approve.mutate(d.id)}>
                    Approve and pay
                  </Button>
                )}
              </Table.Td>
            </Table.Tr>
          ))}
        </Table.Tbody>
      </Table>
      <ErrorNote error={detections.error} />
      <ErrorNote error={approve.error} />
      {approve.data && (
        <Text size="sm" role="status" data-testid="approval">
          Approved; {approve.data.reward_nqx} NQX {approve.data.note ? `(${approve.data.note})` : 'paid'}
        </Text>
      )}
      {open && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            submit.mutate(content);
          }}
        >
          <Stack gap="xs">
            <Textarea label="Detection content" required autosize minRows={3} value={content} onChange={(e) => setContent(e.currentTarget.value)} />
            <ErrorNote error={submit.error} />
            {typeof refused === 'string' && refused && (
              <Text size="sm" c="red" data-testid="syntax-error">
                {refused}
              </Text>
            )}
            {submit.data && (
              <Group gap="xs" data-testid="verdict" role="status">
                <Badge color={submit.data.score_syntax >= 1 ? 'teal.9' : 'orange.9'}>score {submit.data.score_syntax}</Badge>
                <Text size="sm">{submit.data.syntax_error || 'syntax checked'}</Text>
              </Group>
            )}
            <Group>
              <Button type="submit" loading={submit.isPending}>
                Submit detection
              </Button>
            </Group>
          </Stack>
        </form>
      )}
    </Stack>
  );
}
