import '@mantine/core/styles.css';
import type { AppProps } from 'next/app';
import Head from 'next/head';
import { MantineProvider, createTheme } from '@mantine/core';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { useState } from 'react';
import { Shell } from '@/components/Shell';

const theme = createTheme({
  primaryColor: 'indigo',
  // The system's own font stack: nothing is fetched from a font host.
  fontFamily: 'system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif',
  fontFamilyMonospace: 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace',
});

export default function App({ Component, pageProps }: AppProps) {
  const [client] = useState(
    () => new QueryClient({ defaultOptions: { queries: { refetchOnWindowFocus: false, retry: 1 } } }),
  );
  return (
    <>
      <Head>
        <title>NQDB</title>
        <meta name="viewport" content="width=device-width, initial-scale=1" />
      </Head>
      <QueryClientProvider client={client}>
        <MantineProvider theme={theme}>
          <Shell>
            <Component {...pageProps} />
          </Shell>
        </MantineProvider>
      </QueryClientProvider>
    </>
  );
}
