// Following a cluster of the graph, at one of the follow levels, so that its
// activity reaches the bell; and unfollowing it.
import { Badge, Button, Group, NativeSelect, Stack, Text } from '@mantine/core';
import { useState } from 'react';
import { ErrorNote } from '@/components/ErrorNote';
import { lastError } from '@/lib/mutations';
import { FOLLOW_LEVELS } from '../api';
import { useFollow, useFollowStatus, useUnfollow } from '../hooks';

export function FollowCluster({ id }: { id: string }) {
  const status = useFollowStatus(id);
  const follow = useFollow();
  const unfollow = useUnfollow();
  const [level, setLevel] = useState('');
  const following = status.data?.following === true;
  const chosen = level || status.data?.level || 'detections';
  return (
    <Stack gap="xs" mt="md" data-testid="follow-cluster">
      <Group gap="sm" align="end">
        <NativeSelect label="Follow level" data={FOLLOW_LEVELS} value={chosen} onChange={(e) => setLevel(e.currentTarget.value)} />
        <Button
          variant="light"
          loading={follow.isPending}
          disabled={status.isLoading}
          onClick={() => follow.mutate({ cluster: id, level: chosen })}
        >
          {following ? 'Change follow level' : 'Follow cluster'}
        </Button>
        {following && (
          <Button variant="default" loading={unfollow.isPending} onClick={() => unfollow.mutate(id)}>
            Unfollow
          </Button>
        )}
      </Group>
      {following && (
        <Text size="sm" role="status">
          Following <Badge variant="light">{status.data?.level}</Badge>
        </Text>
      )}
      <ErrorNote error={status.error ?? lastError(follow, unfollow)} />
    </Stack>
  );
}
