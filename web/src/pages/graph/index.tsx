import { Title } from '@mantine/core';
import { useRequireSession } from '@/lib/session';

export default function Graph() {
  const me = useRequireSession();
  if (!me) return null;
  return <Title order={1} size="h2">Graph</Title>;
}
