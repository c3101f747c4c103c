// The root page: the dashboard for a signed-in user (researchers, who have
// no dashboard, the graph), the sign-in page otherwise.
import { Center, Loader } from '@mantine/core';
import { useRouter } from 'next/router';
import { useEffect } from 'react';
import { can, useProfile } from '@/areas/account/hooks';

export default function Home() {
  const { data, isLoading } = useProfile();
  const router = useRouter();
  useEffect(() => {
    if (isLoading) return;
    const landing = can(data, 'can_view_dashboard') ? '/dashboard/' : '/graph/';
    void router.replace(data ? landing : '/login/');
  }, [data, isLoading, router]);
  return (
    <Center h="100vh">
      <Loader aria-label="Loading" />
    </Center>
  );
}
