// Drives Debian's Chromium, headless, against the real nqdb binary with its
// embedded front end: each test file starts its own server in a scratch
// directory on a free loopback port, and its own browser.
import { execFileSync, spawn } from 'node:child_process';
import { createHmac, randomUUID } from 'node:crypto';
import dns from 'node:dns';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { afterEach } from 'node:test';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const webRequire = createRequire(path.join(root, 'web', 'package.json'));
const puppeteer = webRequire('puppeteer-core');

// The server listens on IPv4; localhost also names ::1, which Node 18's fetch
// would try alone (it does not fall back as browsers do).
dns.setDefaultResultOrder('ipv4first');

export const ADMIN = { email: 'ops@example.com', password: 'Correct-Horse-9' };

// The fixture data set (serve --fixtures) with the credentials the tests ship;
// its users by username, signed in with their e-mail address.
const fixturesFile = path.join(root, 'tests/fixtures/credentials.json');
export const FIXTURES = ['--fixtures', '--fixtures-file', fixturesFile];
const fixtureLocalParts = { operator2: 'corp2', operator_member: 'corpMember', cluster_admin_user: 'clusterAdmin' };
export function fixtureUser(username) {
  const { password } = JSON.parse(fs.readFileSync(fixturesFile, 'utf8'))[username];
  return { email: `${fixtureLocalParts[username] ?? username}@fixtures.nqdb.test`, password };
}
export const binary = process.env.NQDB_BINARY || path.join(root, 'build/src/cmd/nqdb');
export const artifacts = process.env.NQ_BROWSER_ARTIFACTS || path.join(root, 'build/browser-artifacts');

// Servers under test listen below the kernel's ephemeral range, which nothing
// takes unasked; a marker file claims a port against parallel test processes.
function portRange() {
  let low = 32768;
  try {
    const [l] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
    if (l > 0) low = l;
  } catch {
    /* the default */
  }
  return low > 12000 ? [Math.max(10000, low - 12000), low - 1] : [Math.floor(low / 2), low - 1];
}

function canListen(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

export async function claimPort() {
  const dir = path.join(os.tmpdir(), 'nqdb-e2e-ports');
  fs.mkdirSync(dir, { recursive: true });
  const [low, high] = portRange();
  const lapsed = Date.now() - 20 * 60 * 1000;
  for (let i = 0; i < 500; i++) {
    const port = low + Math.floor(Math.random() * (high - low + 1));
    const mark = path.join(dir, String(port));
    try {
      if (fs.statSync(mark).mtimeMs < lapsed) fs.rmSync(mark, { force: true });
    } catch {
      /* no claim */
    }
    try {
      fs.writeFileSync(mark, String(process.pid), { flag: 'wx' });
    } catch {
      continue;
    }
    if (await canListen(port)) return port;
  }
  throw new Error('no free port');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A folder of a test's own under the temporary folder, removed when the test
// process ends, whether its tests passed or failed.
const scratchDirs = [];
process.on('exit', () => {
  for (const dir of scratchDirs) fs.rmSync(dir, { recursive: true, force: true });
});
export function scratchDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  scratchDirs.push(dir);
  return dir;
}

// The Set-Cookie headers of an answer as name and value (Node 18's fetch may
// lack getSetCookie; the joined header is split before each new cookie).
export function setCookies(r) {
  const all = r.headers.getSetCookie?.() ?? (r.headers.get('set-cookie') ?? '').split(/,(?=\s*[A-Za-z0-9_]+=)/);
  return all.filter(Boolean).map((c) => {
    const [kv] = c.split(';');
    const [name, ...v] = kv.split('=');
    return { name: name.trim(), value: v.join('=') };
  });
}

// The databases the tests run on: SQLite, and PostgreSQL when a test server is
// configured (NQ_TEST_PG_PORT, as for the end-to-end tests).
// Runs SQL on a started server's database (rows the routes themselves do not
// write); the rows as text.
export function sql(server, text) {
  if (server.db) {
    return execFileSync('psql', ['-h', '127.0.0.1', '-p', process.env.NQ_TEST_PG_PORT, '-U', 'nqtest', '-d', server.db, '-At', '-c', text], { encoding: 'utf8' });
  }
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', path.join(server.dir, 'nq.db'), text], { encoding: 'utf8' });
}

// A user made by copying the administrator's row (same password): `who` with
// `role` in `tenant` (the administrator's tenant when none). Answers its id.
export function addUser(server, who, role, tenant) {
  const id = randomUUID();
  sql(server,
    `INSERT INTO users (id, created_at, updated_at, tlp, archived, email, username, first_name, last_name, password, enabled, ` +
    `session_expire, stripe_account_ready, verified, totp_enabled, default_cluster_openness, preferred_currency, role_type, user_tenant) ` +
    `SELECT '${id}', created_at, updated_at, 'amber', archived, '${who.email}', '${who.email.split('@')[0]}', first_name, last_name, ` +
    `password, enabled, session_expire, stripe_account_ready, verified, totp_enabled, default_cluster_openness, preferred_currency, ` +
    `'${role}', ${tenant ? `'${tenant}'` : 'user_tenant'} FROM users WHERE email = '${ADMIN.email}'`);
  return id;
}

// An organisation named `name` with no balance; its id.
export function addTenant(server, name) {
  const id = randomUUID();
  const now = new Date().toISOString();
  sql(server, `INSERT INTO tenants (id, created_at, updated_at, tlp, archived, name, nqx_balance, attribution_policy, ingest_auto_approve) ` +
    `VALUES ('${id}', '${now}', '${now}', 'white', false, '${name}', 0, 'username', false)`);
  return id;
}

export function backends() {
  return process.env.NQ_TEST_PG_PORT ? ['sqlite', 'postgres'] : ['sqlite'];
}

function psql(db, sql) {
  return execFileSync('psql', ['-h', '127.0.0.1', '-p', process.env.NQ_TEST_PG_PORT, '-U', 'nqtest', '-d', db, '-At', '-c', sql], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
  });
}

let databases = 0;

export class Server {
  // `extra`: further flags of serve; `env`: further environment variables.
  static async start(backend = 'sqlite', extra = [], env = {}) {
    const s = new Server();
    s.port = await claimPort();
    s.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nqdb-browser-'));
    s.origin = `http://localhost:${s.port}`;
    const args = ['serve', '--port', String(s.port), '--metrics-port', '0', '--admin-email', ADMIN.email,
      '--admin-password', ADMIN.password];
    if (backend === 'postgres') {
      s.db = `browser_${process.pid}_${++databases}`;
      psql('postgres', `CREATE DATABASE ${s.db}`);
      // Still the local deployment (a database host alone would make it the hosted one).
      args.push('--deployment', 'local', '--db-host', '127.0.0.1', '--db-port', process.env.NQ_TEST_PG_PORT,
        '--db-username', 'nqtest', '--db-name', s.db, '--db-sslmode', 'disable');
    }
    args.push(...extra);
    s.args = args;
    s.env = { PATH: '/usr/bin:/bin', HOME: s.dir, ...env };
    await s.run('w');
    return s;
  }

  // Starts the binary in the server's directory and waits until it is ready;
  // a server that never is stops and throws with its log.
  async run(logMode) {
    this.log = fs.openSync(path.join(this.dir, 'nqdb.log'), logMode);
    this.proc = spawn(binary, this.args, { cwd: this.dir, env: this.env, stdio: ['ignore', this.log, this.log] });
    for (let i = 0; i < 300; i++) {
      if (this.proc.exitCode !== null) break;
      try {
        if ((await fetch(`${this.origin}/readyz`)).ok) return;
      } catch {
        /* not listening yet */
      }
      await sleep(100);
    }
    const out = fs.readFileSync(path.join(this.dir, 'nqdb.log'), 'utf8');
    await this.stop();
    throw new Error(`nqdb did not become ready:\n${out}`);
  }

  async halt() {
    if (this.proc && this.proc.exitCode === null) {
      const done = new Promise((r) => this.proc.once('exit', r));
      this.proc.kill('SIGTERM');
      await done;
    }
    if (this.log !== undefined) fs.closeSync(this.log);
    this.log = undefined;
  }

  // Stops the server and starts it again on the same port, directory and
  // database; its log goes on.
  async restart() {
    await this.halt();
    await this.run('a');
  }

  async stop() {
    await this.halt();
    fs.rmSync(path.join(os.tmpdir(), 'nqdb-e2e-ports', String(this.port)), { force: true });
    fs.rmSync(this.dir, { recursive: true, force: true });
    if (this.db) psql('postgres', `DROP DATABASE IF EXISTS ${this.db} WITH (FORCE)`);
  }

  // A JSON client of the API signed in as `who` (cookies and CSRF token kept).
  async client(who = ADMIN) {
    const jar = new Map();
    const keep = (r) => {
      for (const { name, value } of setCookies(r)) jar.set(name, value);
    };
    const cookie = () => [...jar].map(([k, v]) => `${k}=${v}`).join('; ');
    const csrf = () => jar.get(`csrf_token_${this.port}`) ?? jar.get('csrf_token') ?? '';
    const origin = this.origin;
    keep(await fetch(`${origin}/api/v1/version`));
    const send = async (method, p, body) => {
      const headers = { Cookie: cookie(), 'X-CSRF-Token': csrf() };
      if (body !== undefined) headers['Content-Type'] = 'application/json';
      const r = await fetch(`${origin}/api/v1${p}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
      keep(r);
      const text = await r.text();
      let json;
      try {
        json = JSON.parse(text);
      } catch {
        json = text;
      }
      return { status: r.status, body: json, headers: r.headers };
    };
    const signIn = async () => {
      const r = await send('POST', '/login/', { email: who.email, password: who.password });
      if (r.status !== 200) throw new Error(`sign-in of ${who.email}: ${r.status} ${JSON.stringify(r.body)}`);
    };
    await signIn();
    // A user holds one session: a browser page of the same user that signs in
    // or refreshes its own ends this one, as this one's sign-in ended the
    // page's. The helper then signs in again once, as the page's refresh does.
    return async (method, p, body) => {
      const r = await send(method, p, body);
      if (r.status !== 401 || r.body?.error !== 'invalid session token') return r;
      await signIn();
      return send(method, p, body);
    };
  }

  // A member of the administrator's organisation, invited and signed up
  // through the API; answers `who`.
  async addMember(who, role_type = 'operator') {
    const admin = await this.client();
    const inv = await admin('POST', '/org/members/invite/', { email: who.email, role_type });
    if (inv.status !== 201) throw new Error(`invitation of ${who.email}: ${inv.status} ${JSON.stringify(inv.body)}`);
    const reg = await fetch(`${this.origin}/api/v1/register/`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer none' },
      body: JSON.stringify({ email: who.email, username: who.email.split('@')[0], password: who.password, invite_token: inv.body.invite_token }),
    });
    if (reg.status !== 201) throw new Error(`sign-up of ${who.email}: ${reg.status} ${await reg.text()}`);
    return who;
  }
}

// The code of an authenticator app for a base32 secret at this moment.
export function totp(secret, at = Date.now()) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const ch of secret.replace(/=+$/, '').toUpperCase()) bits += alphabet.indexOf(ch).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const msg = Buffer.alloc(8);
  msg.writeBigUInt64BE(BigInt(Math.floor(at / 1000 / 30)));
  const h = createHmac('sha1', key).update(msg).digest();
  const o = h[h.length - 1] & 0xf;
  return String((h.readUInt32BE(o) & 0x7fffffff) % 1_000_000).padStart(6, '0');
}

export async function launch() {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'nqdb-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    userDataDir: dataDir,
    args: [
      '--no-sandbox', '--disable-dev-shm-usage', '--no-first-run', '--no-default-browser-check',
      '--enable-unsafe-swiftshader', '--use-angle=swiftshader', '--ignore-gpu-blocklist',
      // The browser itself calls no outside service during the tests.
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-domain-reliability', '--disable-default-apps', '--no-pings', '--metrics-recording-only',
      '--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication',
      '--window-size=1280,900',
    ],
    defaultViewport: { width: 1280, height: 900 },
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    fs.rmSync(dataDir, { recursive: true, force: true });
  };
  return browser;
}

const openPages = [];

// Content-Security-Policy violations of the pages of the running test: each
// fails the test when it ends (a test that provokes one on purpose takes it
// out with takeViolations).
const violations = [];

afterEach(() => {
  const seen = violations.splice(0);
  if (seen.length) throw new Error(`Content-Security-Policy violations:\n${seen.join('\n')}`);
});

// The violations noted so far, which then no longer fail the test.
export function takeViolations() {
  return violations.splice(0);
}

// Notes the page's CSP violations: the document's securitypolicyviolation
// events, and the console's reports of them (a worker's too).
async function watchPolicy(page) {
  await page.exposeFunction('__nqPolicyViolation', (v) => violations.push(v));
  await page.evaluateOnNewDocument(() => {
    document.addEventListener(
      'securitypolicyviolation',
      (e) => window.__nqPolicyViolation(`${location.pathname}: ${e.effectiveDirective} blocked ${e.blockedURI || 'inline'} (${e.sourceFile}:${e.lineNumber})`),
      true,
    );
  });
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) violations.push(`console: ${m.text()}`);
  });
}

// A page that notes every request to a host other than the server's, every
// uncaught script error and every CSP violation.
export async function openPage(browser, server) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  await watchPolicy(page);
  // Dialogs and menus slide in; an element is clicked where it stands when
  // its box is read, so nothing moves: transitions end as they start.
  await page.evaluateOnNewDocument(() => {
    const still = () => {
      const s = document.createElement('style');
      s.textContent = '*, *::before, *::after { transition-duration: 0s !important; transition-delay: 0s !important; }';
      document.head.append(s);
    };
    if (document.head) still();
    else document.addEventListener('DOMContentLoaded', still);
  });
  page.foreign = [];
  page.errors = [];
  page.on('request', (r) => {
    const u = r.url();
    if (!u.startsWith(server.origin + '/') && !u.startsWith('data:') && !u.startsWith('blob:')) page.foreign.push(u);
  });
  page.on('pageerror', (e) => page.errors.push(String(e)));
  // Errors the page's own code reports (an error boundary's catch among them),
  // kept only to tell why an awaited text never showed; a request that found
  // the server down is not one of them.
  page.consoleErrors = [];
  page.on('console', async (m) => {
    if (m.type() !== 'error' || /^Failed to load resource/.test(m.text())) return;
    // An error object logged shows only as a handle in the message's text.
    const parts = await Promise.all(
      m.args().map((a) => a.evaluate((v) => (v instanceof Error ? v.stack || String(v) : String(v))).catch(() => a.toString())),
    );
    page.consoleErrors.push(parts.join(' ') || m.text());
  });
  page.server = server;
  // Pages of finished tests stay out of the way of the next one's.
  for (const other of openPages) await other.browserContext().close().catch(() => {});
  openPages.length = 0;
  openPages.push(page);
  return page;
}

export async function goto(page, p) {
  await page.goto(page.server.origin + p, { waitUntil: 'networkidle0' });
}

export async function screenshot(page, name) {
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
}

// The file the user picks to export into, played by the test: what the page
// writes arrives in `writes`, write by write, and `closed` tells that the
// export ended. Call before the page is loaded; `reset` empties it.
export async function fakeSaveFile(page) {
  const file = {
    writes: [],
    closed: false,
    reset() {
      this.writes.length = 0;
      this.closed = false;
    },
  };
  await page.exposeFunction('__nqExportWrite', (chunk) => void file.writes.push(chunk));
  await page.exposeFunction('__nqExportClose', () => void (file.closed = true));
  await page.evaluateOnNewDocument(() => {
    window.showSaveFilePicker = async () => ({
      createWritable: async () => ({
        write: async (c) => window.__nqExportWrite(c),
        close: async () => window.__nqExportClose(),
        abort: async () => {},
      }),
    });
  });
  return file;
}

// The serious and critical accessibility violations axe-core finds on the page.
export async function axeViolations(page) {
  const src = fs.readFileSync(webRequire.resolve('axe-core/axe.min.js'), 'utf8');
  await page.evaluate(src);
  const found = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const r = await axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(' ')) }));
  });
  return found.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

// Text of the first element matching `selector` once it shows `want`.
export async function waitText(page, selector, want) {
  try {
    await page.waitForFunction(
      (sel, w) => [...document.querySelectorAll(sel)].some((e) => e.textContent.includes(w)),
      { timeout: 60000 },
      selector,
      want,
    );
  } catch (e) {
    // What the page shows instead, and what the page's script threw, tell why.
    const shown = await page.evaluate(() => document.body.innerText).catch(() => '');
    const thrown = page.errors?.length ? `\nits script threw:\n${page.errors.join('\n')}` : '';
    const logged = page.consoleErrors?.length ? `\nits console's errors:\n${page.consoleErrors.slice(-20).join('\n')}` : '';
    throw new Error(`${selector} never showed ${JSON.stringify(want)}; the page shows:\n${shown}${thrown}${logged}`);
  }
}

// The element of the page whose accessible name is `name` (and whose role is
// `role` when given); a failure says what the page shows instead.
async function named(page, name, role) {
  const sel = role ? `::-p-aria([name="${name}"][role="${role}"])` : `::-p-aria(${name})`;
  try {
    const found = await page.waitForSelector(sel, { timeout: 60000 });
    // A dialog moves the focus to its first field in a timer queued as it
    // opens; that timer runs first, so typing is not taken away midway.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0))).catch(() => {});
    return found;
  } catch {
    const shown = await page.evaluate(() => document.body.innerText).catch(() => '');
    throw new Error(`nothing named ${JSON.stringify(name)}${role ? ` (${role})` : ''}; the page shows:\n${shown}`);
  }
}

export async function fill(page, label, value) {
  const handle = await named(page, label, 'textbox');
  await handle.click({ clickCount: 3 });
  await handle.type(value);
}

// `role` narrows the match where a container takes its child's name (a table
// cell holding one button is named like the button).
export async function click(page, name, role) {
  await (await named(page, name, role)).click();
}

export async function signIn(page, who = ADMIN) {
  await goto(page, '/login/');
  await fill(page, 'E-mail', who.email);
  await fill(page, 'Password', who.password);
  await click(page, 'Sign in');
}

// Picks the option of a segmented control (a radio whose label is the text).
export async function choose(page, text) {
  const label = await page.waitForFunction(
    (t) => [...document.querySelectorAll('label')].find((l) => l.textContent === t),
    { timeout: 60000 },
    text,
  );
  await label.evaluate((l) => l.click());
}

// Picks `option` in the drop-down select labelled `label`.
export async function select(page, label, option) {
  await click(page, label);
  const o = await page.waitForSelector(`::-p-aria([name="${option}"][role="option"])`, { timeout: 60000 });
  await o.click();
}

// The graph that the page's drawing shows once it has been drawn and `want`
// holds for it. `want` runs here: the page's policy lets nothing compile a
// text into a function there.
export async function drawn(page, want = () => true) {
  const shown = () =>
    page.evaluate(() => (document.querySelector('[data-testid=graph-canvas]')?.dataset.drawn === 'true' && window.nqGraph) || null);
  let g = null;
  for (const end = Date.now() + 60000; Date.now() < end; await sleep(100)) {
    g = await shown();
    if (g && want(g)) return g;
  }
  throw new Error(`the drawing never showed what was waited for; it shows ${JSON.stringify(g)}`);
}

// `method` on `p` below /api/v1 as the page's own session (a second sign-in
// would end it), with the CSRF token of its cookie; the status and the
// parsed body.
export function pageCall(page, server, method, p, body) {
  return page.evaluate(async (method, p, body, port) => {
    const jar = Object.fromEntries(document.cookie.split('; ').map((c) => c.split('=')));
    const headers = { 'X-CSRF-Token': decodeURIComponent(jar[`csrf_token_${port}`] ?? jar.csrf_token ?? '') };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const r = await fetch(`/api/v1${p}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await r.text();
    return { status: r.status, body: text ? JSON.parse(text) : null };
  }, method, p, body, String(server.port));
}

// Waits for the page that follows a sign-in: `want` when given, else
// whichever landing page the server names for the user (the dashboard for
// all but researchers).
export async function landed(page, want) {
  try {
    await page.waitForFunction((w) => (w ? location.pathname === w : !['/', '/login/'].includes(location.pathname)), { timeout: 60000 }, want);
  } catch {
    throw new Error(`the sign-in did not land on ${want ?? 'a page'} but on ${await page.evaluate(() => location.pathname)}`);
  }
}

// The labels of the entries of the header's main navigation, those behind its
// menus included.
export async function navEntries(page) {
  await page.waitForSelector('nav[aria-label=Main] [data-nav-group]', { timeout: 60000 });
  return page.$$eval('nav[aria-label=Main] [data-nav-group]', (els) => els.flatMap((e) => JSON.parse(e.dataset.navGroup)));
}

// Opens the entry `name` of the header's main navigation, through the menu
// that holds it.
export async function navigate(page, name) {
  const found = await page.waitForFunction(
    (n) => [...document.querySelectorAll('nav[aria-label=Main] [data-nav-group]')].find((e) => JSON.parse(e.dataset.navGroup).includes(n)),
    { timeout: 60000 },
    name,
  );
  const entry = found.asElement();
  const direct = await entry.evaluate((e) => e.tagName === 'A');
  await entry.click();
  if (!direct) await click(page, name, 'menuitem');
}

// A new page signed in as `who`.
export async function signedInPage(browser, server, who = ADMIN) {
  const page = await openPage(browser, server);
  await signIn(page, who);
  await landed(page);
  return page;
}

// Waits until no dialog is open (a closing one still takes the clicks).
export async function noDialog(page) {
  await page.waitForFunction(() => !document.querySelector('[role=dialog]'), { timeout: 60000 });
}

// Replaces the text of the query console's editor with `text`, typed.
export async function typeQuery(page, text) {
  const editor = await page.waitForSelector('[data-testid=nqql-editor]');
  await editor.click();
  await page.keyboard.down('Control');
  await page.keyboard.press('a');
  await page.keyboard.up('Control');
  await page.keyboard.press('Backspace');
  await page.keyboard.type(text);
}

// Types `text` into the search of the picker labelled `label` and picks the
// match that shows `match`. The options are drawn again as the answers of the
// searches for each typed prefix come in, so an option found may be replaced
// before the click reaches it: the pick has taken once the field shows the
// match, else the option is found and clicked again.
export async function pick(page, label, text, match) {
  const input = await page.waitForSelector(`::-p-aria([name="${label}"][role="textbox"]), ::-p-aria([name="${label}"][role="combobox"])`);
  await input.click();
  await input.type(text);
  for (let attempt = 0; attempt < 20; attempt++) {
    const option = await page.waitForFunction(
      (m) => [...document.querySelectorAll('[role=option]')].find((o) => o.isConnected && o.textContent.includes(m)),
      { timeout: 60000 },
      match,
    );
    try {
      await option.click();
    } catch (e) {
      if (!/detached|not clickable/.test(String(e))) throw e;
      continue;
    }
    const took = await page
      .waitForFunction((el, m) => el.value.includes(m), { timeout: 15000 }, input, match)
      .then(() => true, () => false);
    if (took) return;
    await input.click();
  }
  throw new Error(`the option "${match}" of "${label}" could not be picked`);
}
