// The server's log level, read and changed. Platform administrators only.
import { Button, Group, Loader, NativeSelect, Stack, Text, Title } from '@mantine/core';
import { useState } from 'react';
import { useRequireSession } from '@/areas/account/hooks';
import { AdminNav } from '@/areas/admin/components/AdminNav';
import { useLogLevel, useSetLogLevel } from '@/areas/admin/hooks';
import { ErrorNote } from '@/components/ErrorNote';

export default function LogLevelPage() {
  const me = useRequireSession();
  const level = useLogLevel(!!me);
  const setting = useSetLogLevel();
  const [pick, setPick] = useState('');
  if (!me) return <Loader aria-label="Loading" />;
  return (
    <Stack>
      <Title order={1}>Log level</Title>
      <AdminNav />
      <ErrorNote error={level.error ?? setting.error} />
      {level.data && (
        <>
          <Text data-testid="log-level">Current level: {level.data.level}</Text>
          <Group align="end">
            <NativeSelect label="New level" value={pick || level.data.level} onChange={(e) => setPick(e.currentTarget.value)} data={['debug', 'info', 'warn', 'error']} />
            <Button loading={setting.isPending} onClick={() => setting.mutate(pick || level.data.level)}>
              Set
            </Button>
          </Group>
        </>
      )}
    </Stack>
  );
}
