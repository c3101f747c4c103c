// The front end's figures, in one run of one headless Chromium against a nqdb
// on loopback: the graph page's first load with a cold cache, the drawing of a
// query answer of 2,000 nodes and 6,000 edges beside the drawing library's own
// minimal page drawing the same graph, and the compressed script bytes of the
// sign-in page.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { Server, claimPort, launch, setCookies } from '../../tests/browser/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, '../../web/node_modules');
const RUNS = Number(process.env.NQ_BENCH_RUNS || 5);
const N = 2000;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(0)} ms`;

const server = await Server.start();
const browser = await launch();
try {
  const call = await server.client();
  // 2,000 indicators, each leading to three others: 6,000 edges.
  const ids = [];
  for (let b = 0; b < N; b += 1000) {
    const nodes = Array.from({ length: 1000 }, (_, i) => ({ type_name: 'hbi', tlp: 'white', properties: { value: `n${b + i}`, hash_type: 'md5' } }));
    const r = await call('POST', '/graph/bulk', { nodes });
    if (r.status !== 201) throw new Error(`seeding nodes: ${r.status} ${JSON.stringify(r.body).slice(0, 300)}`);
    ids.push(...r.body.node_ids);
  }
  const edges = [];
  for (let i = 0; i < N; i++) for (const d of [1, 7, 31]) edges.push({ type_name: 'leads_to', from_node_id: ids[i], to_node_id: ids[(i + d) % N] });
  for (let b = 0; b < edges.length; b += 1000) {
    const r = await call('POST', '/graph/edges/bulk', { edges: edges.slice(b, b + 1000) });
    if (r.status !== 201) throw new Error(`seeding edges: ${r.status} ${JSON.stringify(r.body).slice(0, 300)}`);
  }
  const query = `hbi > +leads_to > hbi limit ${N}`;
  const answer = await call('POST', '/graph/query', { query });
  if (answer.status !== 200) throw new Error(`query: ${answer.status} ${JSON.stringify(answer.body).slice(0, 300)}`);
  const graph = {
    nodes: answer.body.nodes.map((n) => ({ id: n.id, label: n.properties.value })),
    edges: answer.body.edges.map((e) => ({ id: e.id, from: e.from_node_id, to: e.to_node_id })),
  };

  // The browser's session: the cookies of a sign-in (a bearer header passes the CSRF check).
  const login = await fetch(`${server.origin}/api/v1/login/`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: 'Bearer none' },
    body: JSON.stringify({ email: 'ops@example.com', password: 'Correct-Horse-9' }),
  });
  const cookies = setCookies(login).map((c) => ({ ...c, url: server.origin }));

  async function coldPage() {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    await page.setCacheEnabled(false);
    return { context, page };
  }

  // 1. The graph page, first load, cold cache: navigation to the node count shown.
  const firstLoad = [];
  for (let i = 0; i < RUNS; i++) {
    const { context, page } = await coldPage();
    await page.setCookie(...cookies);
    const t0 = Date.now();
    await page.goto(`${server.origin}/graph/`);
    await page.waitForFunction(() => /\d+ nodes/.test(document.querySelector('[role=status]')?.textContent ?? ''), { timeout: 60000 });
    firstLoad.push(Date.now() - t0);
    await context.close();
  }

  // 2. The query console drawing the answer, and the library alone.
  const appTotal = [];
  const appDraw = [];
  for (let i = 0; i < RUNS; i++) {
    const { context, page } = await coldPage();
    await page.setCookie(...cookies);
    await page.goto(`${server.origin}/query/`, { waitUntil: 'networkidle0' });
    const editor = await page.waitForSelector('[data-testid=nqql-editor]');
    await editor.click();
    await page.keyboard.type(query);
    await page.waitForFunction(() => /valid query/.test(document.querySelector('[data-testid=parse-verdict]')?.textContent ?? ''), { timeout: 60000 });
    const t0 = await page.evaluate(() => performance.now());
    await (await page.waitForSelector('::-p-aria([name="Run"][role="button"])')).click();
    await page.waitForFunction((n, m) => window.nqGraph && window.nqGraph.nodes.length === n && window.nqGraph.edges.length === m,
      { timeout: 120000 }, graph.nodes.length, graph.edges.length);
    const g = await page.evaluate(() => window.nqGraph);
    appTotal.push(g.drawnAt - t0);
    appDraw.push(g.drawnAt - g.startedAt);
    await context.close();
  }

  const files = {
    '/limit.html': [path.join(here, 'limit.html'), 'text/html'],
    '/sigma.min.js': [path.join(modules, 'sigma/dist/sigma.min.js'), 'application/javascript'],
    '/graphology.umd.min.js': [path.join(modules, 'graphology/dist/graphology.umd.min.js'), 'application/javascript'],
  };
  const limitPort = await claimPort();
  const limitServer = http.createServer((req, res) => {
    if (req.url === '/graph.json') return res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(graph));
    const f = files[req.url];
    if (!f) return res.writeHead(404).end();
    res.writeHead(200, { 'Content-Type': f[1] }).end(fs.readFileSync(f[0]));
  });
  await new Promise((r) => limitServer.listen(limitPort, '127.0.0.1', r));
  const limitDraw = [];
  for (let i = 0; i < RUNS; i++) {
    const { context, page } = await coldPage();
    await page.goto(`http://127.0.0.1:${limitPort}/limit.html`);
    await page.waitForFunction(() => window.limit, { timeout: 120000 });
    const l = await page.evaluate(() => window.limit);
    limitDraw.push(l.drawnAt - l.startedAt);
    await context.close();
  }
  limitServer.close();

  // 3. The sign-in page's scripts, as sent and compressed.
  const { context, page } = await coldPage();
  const scripts = [];
  page.on('response', async (r) => {
    if (r.request().resourceType() === 'script') scripts.push(r);
  });
  await page.goto(`${server.origin}/login/`, { waitUntil: 'networkidle0' });
  let raw = 0;
  let gz = 0;
  for (const r of scripts) {
    const b = await r.buffer();
    raw += b.length;
    gz += zlib.gzipSync(b, { level: 9 }).length;
  }
  await context.close();

  console.log(`nqdb web front end, ${RUNS} runs each, medians (headless Chromium, software WebGL)`);
  console.log(`graph page first load, cold cache:              ${ms(median(firstLoad))}`);
  console.log(`query answer of ${graph.nodes.length} nodes, ${graph.edges.length} edges:`);
  console.log(`  Run clicked to drawn (query, table, drawing):  ${ms(median(appTotal))}`);
  console.log(`  the page's drawing, libraries loaded:          ${ms(median(appDraw))}`);
  console.log(`  the library's minimal page, same graph:       ${ms(median(limitDraw))}`);
  console.log(`sign-in page scripts: ${scripts.length} files, ${raw} bytes, ${gz} bytes gzip -9`);
} finally {
  await browser.close();
  await server.stop();
}
