// The page a user opens after signing in: the one the server names in the
// capability flags (`default_landing_path`), as the export holds it. The
// bounty board exists only where the marketplace is; elsewhere a researcher
// lands on the graph.
import type { Profile } from '@/areas/account/api';

// The server's landing paths that the front end holds under another path.
const PAGES: Record<string, string> = { '/bounty': '/bounties/' };

export function landingPath(me: Profile | null | undefined): string {
  const said = me?.caps?.default_landing_path;
  const path = typeof said === 'string' && said.startsWith('/') && !said.startsWith('//') ? said.replace(/\/+$/, '') : '';
  if (!path) return me?.caps?.can_view_dashboard === true ? '/dashboard/' : '/graph/';
  const page = PAGES[path] ?? `${path}/`;
  const market =
    me?.operator_config_summary?.marketplace_available === true || me?.caps?.can_submit_to_bounties === true || me?.caps?.can_browse_bounties === true;
  if (page === '/bounties/' && !market) return '/graph/';
  return page;
}
