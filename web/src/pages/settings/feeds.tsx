// The tenant's intelligence feeds: their settings, polling now with the
// running poll's progress, and the run history (organisation administrators;
// the server refuses everyone else, and the page shows its text).
import { Stack, Title } from '@mantine/core';
import { useRequireSession } from '@/areas/account/hooks';
import { FeedRuns } from '@/areas/feeds/components/FeedRuns';
import { FeedSettings } from '@/areas/feeds/components/FeedSettings';
import { useFeedConfig } from '@/areas/feeds/hooks';
import { ErrorNote } from '@/components/ErrorNote';

export default function Feeds() {
  const me = useRequireSession();
  const config = useFeedConfig(!!me);
  if (!me) return null;
  return (
    <Stack maw={1100}>
      <Title order={1} size="h2">
        Feeds
      </Title>
      <ErrorNote error={config.error} />
      {config.data && <FeedSettings config={config.data} />}
      {config.data && <FeedRuns config={config.data} />}
    </Stack>
  );
}
