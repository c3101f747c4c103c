// The root page: the landing page that the server names for a signed-in
// user, the sign-in page otherwise.
import { Center, Loader } from '@mantine/core';
import { useRouter } from 'next/router';
import { useEffect } from 'react';
import { useProfile } from '@/areas/account/hooks';
import { landingPath } from '@/lib/landing';

export default function Home() {
  const { data, isLoading } = useProfile();
  const router = useRouter();
  useEffect(() => {
    if (isLoading) return;
    void router.replace(data ? landingPath(data) : '/login/');
  }, [data, isLoading, router]);
  return (
    <Center h="100vh">
      <Loader aria-label="Loading" />
    </Center>
  );
}
