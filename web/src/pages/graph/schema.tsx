// The tenant's graph schema: its versions and their types, the community
// schemas it may adopt, and the labels its nodes may carry. Changes are
// offered to those who may edit the schema; the server decides.
import { Stack, Text, Title } from '@mantine/core';
import { can, useRequireSession } from '@/areas/account/hooks';
import { Community } from '@/areas/schema/components/Community';
import { Versions } from '@/areas/schema/components/Versions';
import { Vocabulary } from '@/areas/schema/components/Vocabulary';

export default function Schema() {
  const me = useRequireSession();
  if (!me) return null;
  const canEdit = can(me, 'can_edit_graph_schema');
  return (
    <Stack maw={1100}>
      <Title order={1} size="h2">
        Graph schema
      </Title>
      {!canEdit && <Text c="dimmed">Only graph and organisation administrators change the schema.</Text>}
      <Versions canEdit={canEdit} />
      <Community canEdit={canEdit} />
      <Vocabulary semantic={false} canEdit={canEdit} />
      <Vocabulary semantic canEdit={canEdit} />
    </Stack>
  );
}
