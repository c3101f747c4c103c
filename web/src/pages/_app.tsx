import '@mantine/core/styles.css';
import '@/components/shell.css';
import type { AppProps } from 'next/app';
import Head from 'next/head';
import { MantineProvider, Pagination, createTheme, type CSSVariablesResolver } from '@mantine/core';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { useRouter } from 'next/router';
import { useEffect, useState } from 'react';
import { NotFound } from '@/components/NotFound';
import { Shell } from '@/components/Shell';

// Each page's title names the page.
const TITLES: Record<string, string> = {
  '/graph': 'Graph',
  '/graph/nodes/[id]': 'Node',
  '/graph/import': 'Import',
  '/graph/pending': 'Pending changes',
  '/query': 'Query',
  '/consortium': 'Consortia',
  '/consortium/[id]': 'Consortium',
  '/settings/organisation': 'Organisation',
  '/graph/schema': 'Graph schema',
  '/notifications': 'Notifications',
  '/settings/security': 'Security',
  '/settings/identity': 'Identity',
  '/ledger': 'Ledger',
  '/admin/schemas': 'Community schemas',
  '/insights': 'Insights',
  '/settings/feeds': 'Feeds',
  '/settings/enrichment': 'Enrichment',
  '/settings/profile': 'Account',
  '/settings/api-keys': 'API keys',
  '/insights/[id]': 'Insight',
  '/login': 'Sign in',
  '/invite': 'Invitation',
  '/forgot-password': 'Forgotten password',
  '/reset-password': 'Reset password',
};

function titleOf(pathname: string): string {
  if (TITLES[pathname]) return TITLES[pathname];
  const last = pathname.split('/').filter((p) => p && !p.startsWith('[')).pop() ?? '';
  const words = last.replace(/[-_]/g, ' ');
  return words ? words[0].toUpperCase() + words.slice(1) : '';
}

const theme = createTheme({
  primaryColor: 'indigo',
  // Shades dark enough for text on white to keep a contrast ratio of 4.5:1.
  primaryShade: 8,
  // The system's own font stack: nothing is fetched from a font host.
  fontFamily: 'system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif',
  fontFamilyMonospace: 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace',
  components: {
    // The arrows of every pager are named for those who cannot see them.
    Pagination: Pagination.extend({
      defaultProps: {
        getControlProps: (c) => ({ 'aria-label': { first: 'First page', previous: 'Previous page', next: 'Next page', last: 'Last page' }[c] }),
      },
    }),
  },
});

const contrast: CSSVariablesResolver = () => ({
  variables: {},
  light: { '--mantine-color-dimmed': 'var(--mantine-color-gray-7)', '--mantine-color-error': 'var(--mantine-color-red-9)' },
  dark: {},
});

export default function App({ Component, pageProps }: AppProps) {
  const router = useRouter();
  // The root page answered for a path the export does not hold.
  const [missing, setMissing] = useState<string | null>(null);
  useEffect(() => {
    const path = window.location.pathname;
    setMissing(router.pathname === '/' && path !== '/' && path !== '/index.html' ? path : null);
  }, [router.pathname, router.asPath]);
  const title = missing ? 'Page not found' : titleOf(router.pathname);
  const [client] = useState(
    () => new QueryClient({ defaultOptions: { queries: { refetchOnWindowFocus: false, retry: 1 } } }),
  );
  return (
    <>
      <Head>
        <title>{title ? `${title} — NQDB` : 'NQDB'}</title>
        <meta name="viewport" content="width=device-width, initial-scale=1" />
      </Head>
      <QueryClientProvider client={client}>
        <MantineProvider theme={theme} cssVariablesResolver={contrast} defaultColorScheme="auto">
          <Shell>{missing ? <NotFound path={missing} /> : <Component {...pageProps} />}</Shell>
        </MantineProvider>
      </QueryClientProvider>
    </>
  );
}
