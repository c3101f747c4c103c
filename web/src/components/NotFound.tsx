// What an address that names no page shows: the server answers the root page
// for any path the front end does not hold, and the page says so itself.
import { Anchor, Center, Stack, Text, Title } from '@mantine/core';
import Link from 'next/link';

export function NotFound({ path }: { path: string }) {
  return (
    <Center mih="60vh">
      <Stack align="center" gap="xs" data-testid="not-found">
        <Title order={1} size="h2">
          Page not found
        </Title>
        <Text>There is no page at {path}.</Text>
        <Anchor component={Link} href="/graph/">
          Go to the graph
        </Anchor>
      </Stack>
    </Center>
  );
}
