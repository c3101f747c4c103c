import { Anchor, Center, Paper, Stack, Title } from '@mantine/core';
import Link from 'next/link';
import type { ReactNode } from 'react';

// The card of the pages seen before signing in; `back` adds the way back to sign-in.
export function AuthCard({ title, back, children }: { title: string; back?: boolean; children: ReactNode }) {
  return (
    <Center mih="100vh" p="md">
      <Paper withBorder shadow="sm" p="xl" radius="md" w={400} maw="100%">
        <Stack>
          <Title order={1} size="h2">
            {title}
          </Title>
          {children}
          {back && (
            <Anchor component={Link} href="/login/" size="sm">
              Back to sign-in
            </Anchor>
          )}
        </Stack>
      </Paper>
    </Center>
  );
}
