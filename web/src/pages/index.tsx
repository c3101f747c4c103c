// The root page: the graph for a signed-in user, the sign-in page otherwise.
import { Center, Loader } from '@mantine/core';
import { useRouter } from 'next/router';
import { useEffect } from 'react';
import { useProfile } from '@/areas/account/hooks';

export default function Home() {
  const { data, isLoading } = useProfile();
  const router = useRouter();
  useEffect(() => {
    if (isLoading) return;
    void router.replace(data ? '/graph/' : '/login/');
  }, [data, isLoading, router]);
  return (
    <Center h="100vh">
      <Loader aria-label="Loading" />
    </Center>
  );
}
