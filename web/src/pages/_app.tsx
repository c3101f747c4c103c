import '@mantine/core/styles.css';
import type { AppProps } from 'next/app';
import Head from 'next/head';
import { MantineProvider, createTheme, type CSSVariablesResolver } from '@mantine/core';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { useState } from 'react';
import { Shell } from '@/components/Shell';

const theme = createTheme({
  primaryColor: 'indigo',
  // Shades dark enough for text on white to keep a contrast ratio of 4.5:1.
  primaryShade: 8,
  // The system's own font stack: nothing is fetched from a font host.
  fontFamily: 'system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif',
  fontFamilyMonospace: 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace',
});

const contrast: CSSVariablesResolver = () => ({
  variables: {},
  light: { '--mantine-color-dimmed': 'var(--mantine-color-gray-7)', '--mantine-color-error': 'var(--mantine-color-red-9)' },
  dark: {},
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
        <MantineProvider theme={theme} cssVariablesResolver={contrast}>
          <Shell>
            <Component {...pageProps} />
          </Shell>
        </MantineProvider>
      </QueryClientProvider>
    </>
  );
}
