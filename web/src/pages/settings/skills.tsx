// The organisation's skill catalog: the built-in skills with the
// organisation's own versions in their place, an editor for a skill's body
// (or a whole skill file), the switch that lets a skill's graph writes go in
// without review, and removing an own version. Organisation administrators
// only (the server refuses everyone else).
import { Badge, Button, Group, Stack, Switch, Table, Text, Textarea, Title } from '@mantine/core';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import type { SkillDetail } from '@/areas/ai/api';
import { useDeleteSkill, usePutPolicy, usePutSkill, useSkill, useSkillPolicy, useSkills } from '@/areas/ai/hooks';
import { Confirm } from '@/components/Confirm';
import { ErrorNote } from '@/components/ErrorNote';
import { RecordTable } from '@/components/RecordTable';
import { lastError } from '@/lib/mutations';

function Editor({ skill }: { skill: SkillDetail }) {
  const put = usePutSkill(skill.name);
  const remove = useDeleteSkill();
  const policy = useSkillPolicy(skill.name);
  const setPolicy = usePutPolicy(skill.name);
  const [body, setBody] = useState(skill.body_markdown);
  const [asking, setAsking] = useState(false);
  return (
    <Stack data-testid="skill-editor">
      <Group>
        <Title order={2} size="h3">{skill.name}</Title>
        <Badge color={skill.has_overlay ? 'indigo.9' : 'gray.7'}>{skill.has_overlay ? 'own version' : 'built in'}</Badge>
      </Group>
      {skill.description && <Text size="sm">{skill.description}</Text>}
      <Switch
        label="Apply this skill's graph writes without review"
        checked={policy.data?.auto_approve_writes ?? false}
        disabled={!policy.data || setPolicy.isPending}
        onChange={(e) => setPolicy.mutate(e.currentTarget.checked)}
        data-testid="skill-policy"
      />
      <Textarea label="Instructions" autosize minRows={8} value={body} onChange={(e) => setBody(e.currentTarget.value)} />
      <Group>
        <Button loading={put.isPending} onClick={() => put.mutate({ body_markdown: body })}>
          Save own version
        </Button>
        {skill.has_overlay && (
          <Button color="red" onClick={() => setAsking(true)}>
            Remove own version
          </Button>
        )}
      </Group>
      <ErrorNote error={lastError(put, remove, setPolicy)} />
      <Confirm
        open={asking}
        title="Remove own version"
        action="Remove"
        busy={remove.isPending}
        onClose={() => setAsking(false)}
        onConfirm={() => remove.mutate(skill.name, { onSuccess: () => setAsking(false) })}
      >
        The built-in {skill.name} takes its place again.
      </Confirm>
    </Stack>
  );
}

export default function SkillsPage() {
  const me = useRequireSession();
  const skills = useSkills();
  const [chosen, setChosen] = useState('');
  const detail = useSkill(chosen);
  if (!me) return null;
  return (
    <Stack>
      <Title order={1} size="h2">Skills</Title>
      <RecordTable
        rows={skills.data}
        error={skills.error}
        empty="No skills."
        testid="skills"
        head={['Skill', 'Version', 'Model', 'Source', '']}
        keyOf={(s) => s.id}
        cells={(s) => (
          <>
            <Table.Td>{s.name}</Table.Td>
            <Table.Td>{s.version}</Table.Td>
            <Table.Td>{s.model_class ?? '—'}</Table.Td>
            <Table.Td>{s.has_overlay ? 'own version' : 'built in'}</Table.Td>
            <Table.Td>
              <Button size="xs" variant="default" aria-label={`Edit ${s.name}`} onClick={() => setChosen(s.name)}>
                Edit
              </Button>
            </Table.Td>
          </>
        )}
      />
      <ErrorNote error={detail.error} />
      {detail.data && <Editor key={`${detail.data.id}:${detail.data.updated_at ?? ''}`} skill={detail.data} />}
    </Stack>
  );
}
