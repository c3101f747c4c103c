// The one client of the server's REST API under /api/v1. Every write carries
// the CSRF token from the CSRF cookie; an answer of 401 on a signed-in route
// tries one session refresh and then the request again; a failure becomes an
// ApiError holding the server's own error text.

export class ApiError extends Error {
  constructor(
    public status: number,
    message: string,
    public body: Record<string, unknown> = {},
  ) {
    super(message);
  }
}

const BASE = '/api/v1';

// The server may name its cookies after the port the browser sees (not for the
// default ports); cookies are not kept apart by port, so that name comes first.
export function cookieNames(base: string, port: string = window.location.port): string[] {
  return port === '' || port === '0' || port === '80' || port === '443' ? [base] : [`${base}_${port}`, base];
}

function readCookie(names: string[]): string {
  const jar = new Map<string, string>();
  for (const part of document.cookie.split(';')) {
    const [k, ...v] = part.trim().split('=');
    jar.set(k, decodeURIComponent(v.join('=')));
  }
  for (const n of names) if (jar.get(n)) return jar.get(n)!;
  return '';
}

const SAFE = new Set(['GET', 'HEAD', 'OPTIONS']);
// Routes whose 401 means what it says; refreshing would not change it, and
// sending them again would spend another attempt (a second-factor code
// counts against its limit each time it is sent). The sign-in steps below
// /login/ count too.
const NO_REFRESH = ['/login/', '/auth/refresh/', '/register/', '/forgot-password/', '/reset-password/', '/auth/google/start'];
const refreshes = (path: string) => !NO_REFRESH.includes(path) && !path.startsWith('/login/');

export interface RequestOptions {
  method?: string;
  body?: unknown;
  query?: Record<string, string | number | boolean | undefined>;
  raw?: boolean; // answer the Response itself
  redirect?: RequestRedirect; // 'manual': a redirect is answered, not followed
}

function url(path: string, query?: RequestOptions['query']): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query ?? {})) if (v !== undefined && v !== '') q.set(k, String(v));
  const s = q.toString();
  return BASE + path + (s ? `?${s}` : '');
}

async function send(path: string, o: RequestOptions): Promise<Response> {
  const method = o.method ?? 'GET';
  const headers: Record<string, string> = { Accept: 'application/json' };
  let body: BodyInit | undefined;
  if (o.body instanceof FormData) body = o.body;
  else if (o.body !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(o.body);
  }
  if (!SAFE.has(method)) headers['X-CSRF-Token'] = readCookie(cookieNames('csrf_token'));
  return fetch(url(path, o.query), { method, headers, body, credentials: 'same-origin', redirect: o.redirect });
}

export async function errorOf(r: Response): Promise<ApiError> {
  const text = await r.text();
  let body: Record<string, unknown> = {};
  try {
    const j = JSON.parse(text);
    if (j && typeof j === 'object') body = j;
  } catch {
    /* not JSON */
  }
  const msg = typeof body.error === 'string' ? body.error : text || r.statusText || `HTTP ${r.status}`;
  return new ApiError(r.status, msg, body);
}

// One refresh at a time, and none for a 401 to a request sent before the
// last refresh succeeded: a refresh gives the user a new session in place of
// the one before, so a second refresh for the same lost session would end the
// session the first one had just handed to the requests retried with it.
let refreshing: Promise<boolean> | null = null;
let renewals = 0;
function refresh(): Promise<boolean> {
  refreshing ??= send('/auth/refresh/', { method: 'POST' })
    .then((r) => {
      if (r.ok) renewals += 1;
      return r.ok;
    })
    .catch(() => false)
    .finally(() => {
      refreshing = null;
    });
  return refreshing;
}

export async function request<T>(path: string, o: RequestOptions = {}): Promise<T> {
  const seen = renewals;
  let r = await send(path, o);
  if (r.status === 401 && refreshes(path) && (renewals !== seen || (await refresh()))) r = await send(path, o);
  if (o.raw) return r as unknown as T;
  if (!r.ok) throw await errorOf(r);
  if (r.status === 204) return undefined as T;
  const text = await r.text();
  return (text ? JSON.parse(text) : undefined) as T;
}

// A page of a list and the count of everything the list holds (the server's
// X-Total-Count).
export interface Page<T> {
  items: T[];
  total: number;
}

async function getPage<T>(path: string, query?: RequestOptions['query']): Promise<Page<T>> {
  const r = await request<Response>(path, { query, raw: true });
  if (!r.ok) throw await errorOf(r);
  const items = ((await r.json()) ?? []) as T[];
  const total = Number(r.headers.get('X-Total-Count') ?? items.length);
  return { items, total: Number.isFinite(total) ? total : items.length };
}

export const api = {
  get: <T>(path: string, query?: RequestOptions['query']) => request<T>(path, { query }),
  page: getPage,
  post: <T>(path: string, body?: unknown) => request<T>(path, { method: 'POST', body }),
  put: <T>(path: string, body?: unknown) => request<T>(path, { method: 'PUT', body }),
  patch: <T>(path: string, body?: unknown) => request<T>(path, { method: 'PATCH', body }),
  del: <T>(path: string) => request<T>(path, { method: 'DELETE' }),
};

// A request whose upload progress is reported (fetch cannot): for imports.
// `body` is a form, a JSON text, or a file sent as it is.
export function upload<T>(path: string, body: FormData | string | Blob, onProgress: (fraction: number) => void): Promise<T> {
  return new Promise((resolve, reject) => {
    const x = new XMLHttpRequest();
    x.open('POST', BASE + path);
    x.setRequestHeader('X-CSRF-Token', readCookie(cookieNames('csrf_token')));
    x.setRequestHeader('Accept', 'application/json');
    if (typeof body === 'string') x.setRequestHeader('Content-Type', 'application/json');
    x.upload.onprogress = (e) => e.lengthComputable && onProgress(e.loaded / e.total);
    // Everything sent (also when no progress event came): the server's work begins.
    x.upload.onload = () => onProgress(1);
    x.onload = () => {
      onProgress(1);
      let body: Record<string, unknown> = {};
      try {
        body = JSON.parse(x.responseText);
      } catch {
        /* not JSON */
      }
      if (x.status >= 200 && x.status < 300) resolve(body as T);
      else reject(new ApiError(x.status, typeof body.error === 'string' ? body.error : x.statusText, body));
    };
    x.onerror = () => reject(new ApiError(0, 'network error'));
    x.send(body);
  });
}
