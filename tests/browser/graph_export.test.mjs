// Exports from the graph's pages at volume: the node list with its filters
// and order (50,000 nodes) as CSV and as a STIX bundle, and a hub node's
// relationships (thousands of edges) as CSV, each read from the list routes
// a page at a time and written to the file as it comes. The file the user
// picks is played by the test (fakeSaveFile). The times and the page's heap before and after are
// kept in browser-artifacts/graph-export-figures-<backend>.json.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Server, artifacts, backends, click, fakeSaveFile, goto, launch, screenshot, select, signedInPage, waitText } from './harness.mjs';

const HBI = 50000;
const DOMAINS = 1000; // nbi nodes, which the TAXII collection serves as indicators
const EDGES = 3000; // from the hub to as many hbi nodes

for (const backend of backends()) describe(`on ${backend}`, () => {
  let server;
  let browser;
  let page;
  let hub;
  let file;
  const figures = {};
  before(async () => {
    server = await Server.start(backend);
    browser = await launch();
    const call = await server.client();
    const hbi = [];
    for (let start = 0; start < HBI; start += 1000) {
      const nodes = [];
      for (let i = start; i < start + 1000; i++) nodes.push({ type_name: 'hbi', tlp: 'green', properties: { value: `x-${String(i).padStart(5, '0')}.bin`, hash_type: 'md5' } });
      const r = await call('POST', '/graph/bulk', { nodes });
      assert.equal(r.status, 201, JSON.stringify(r.body).slice(0, 300));
      hbi.push(...r.body.node_ids);
    }
    const domains = [{ type_name: 'nbi', tlp: 'white', properties: { value: 'hub.example', indicator_type: 'domain' } }];
    for (let i = 1; i < DOMAINS; i++) domains.push({ type_name: 'nbi', tlp: 'white', properties: { value: `d-${i}.example`, indicator_type: 'domain' } });
    const made = await call('POST', '/graph/bulk', { nodes: domains });
    assert.equal(made.status, 201, JSON.stringify(made.body).slice(0, 300));
    hub = made.body.node_ids[0];
    for (let start = 0; start < EDGES; start += 1000) {
      const edges = hbi.slice(start, start + 1000).map((to) => ({ type_name: 'leads_to', from_node_id: hub, to_node_id: to }));
      const r = await call('POST', '/graph/edges/bulk', { edges });
      assert.equal(r.status, 201, JSON.stringify(r.body).slice(0, 300));
    }
    page = await signedInPage(browser, server);
    file = await fakeSaveFile(page);
  });
  after(async () => {
    fs.mkdirSync(artifacts, { recursive: true });
    fs.writeFileSync(path.join(artifacts, `graph-export-figures-${backend}.json`), JSON.stringify(figures, null, 2));
    console.log(`graph export figures (${backend}):`, JSON.stringify(figures));
    await browser?.close();
    await server?.stop();
  });
  // The page's heap once what it no longer holds is collected.
  const heap = async () => {
    const cdp = await page.createCDPSession();
    await cdp.send('HeapProfiler.collectGarbage');
    await cdp.detach();
    return page.evaluate(() => performance.memory?.usedJSHeapSize ?? 0);
  };
  // Runs the export `start` begins until the page says `done`, keeping its
  // time and the page's heap before and after as the figures `name`.
  const timed = async (name, start, done) => {
    file.reset();
    const before = await heap();
    const started = Date.now();
    await start();
    await waitText(page, done[0], done[1]);
    figures[`ms_to_export_${name}`] = Date.now() - started;
    figures[`heap_mb_before_after_${name}`] = [before, await heap()].map((b) => Math.round(b / 2 ** 20));
    assert.ok(file.closed);
  };

  test('the graph list exports every node its filters match, in its order, page by page', async () => {
    await goto(page, '/graph/');
    await select(page, 'Type', `hbi (${HBI.toLocaleString('en')})`);
    await select(page, 'Sort', 'Oldest');
    await waitText(page, 'main', `${HBI} nodes`);
    await timed('graph_list_csv', () => click(page, 'Export CSV'), ['[data-testid=export-progress]', `Exported ${HBI} rows.`]);
    await screenshot(page, 'graph-list-export');
    assert.ok(file.writes.length >= HBI / 1000, `${file.writes.length} writes`);
    const lines = file.writes.join('').split('\r\n').filter(Boolean);
    assert.equal(lines[0], 'id,type_name,title,tlp,verdict,created_at,updated_at,labels,properties');
    assert.equal(lines.length, HBI + 1);
    assert.equal(new Set(lines.slice(1).map((l) => l.split(',')[0])).size, HBI, 'every node once');
    assert.ok(lines.slice(1).every((l) => l.split(',')[1] === 'hbi'));
    // Oldest first, as the list shows them: from the list's first row on.
    assert.match(lines[1], /^[0-9a-f-]{36},hbi,x-\d{5}\.bin,green,/);
    const first = await page.$eval('[data-testid=node-table] tbody tr td a', (a) => a.textContent);
    assert.equal(lines[1].split(',')[2], first);
    // RFC 3339 times with their fractions padded to nanoseconds sort as text.
    const created = lines.slice(1).map((l) => l.split(',')[5].replace(/(\.\d*)?Z$/, (m) => (m.length > 1 ? m.slice(0, -1) : '.').padEnd(10, '0')));
    assert.ok(created.every((t, i) => i === 0 || created[i - 1] <= t), 'in the order of creation');
    assert.deepEqual(page.errors, []);
  });

  test('the graph list exports the STIX indicators of the nodes it shows', async () => {
    await goto(page, '/graph/');
    await select(page, 'Type', `nbi (${DOMAINS.toLocaleString('en')})`);
    await waitText(page, 'main', `${DOMAINS} nodes`);
    await timed('graph_list_stix', () => click(page, 'Export STIX'), ['[data-testid=export-progress]', `Exported ${DOMAINS} STIX objects.`]);
    await screenshot(page, 'graph-list-export-stix');
    const bundle = JSON.parse(file.writes.join(''));
    assert.equal(bundle.type, 'bundle');
    const indicators = bundle.objects.filter((o) => o.type === 'indicator');
    assert.equal(new Set(indicators.map((o) => o.id)).size, DOMAINS);
    assert.ok(indicators.some((o) => o.name === 'hub.example'));
    assert.deepEqual(bundle.objects.filter((o) => o.type === 'marking-definition').map((o) => o.id), [indicators[0].object_marking_refs[0]]);
    assert.deepEqual(page.errors, []);
  });

  test("a hub node's relationships export, every edge once with the node at its far end", async () => {
    await goto(page, `/graph/nodes/${hub}/`);
    await waitText(page, '[data-testid=relationships-count]', EDGES.toLocaleString('en'));
    const button = await page.waitForSelector('[data-testid=relationships-export] button');
    await timed('hub_relationships_csv', () => button.click(), ['[data-testid=relationships-export] [data-testid=export-progress]', `Exported ${EDGES} rows.`]);
    await screenshot(page, 'hub-relationships-export');
    assert.ok(file.writes.length >= EDGES / 1000, `${file.writes.length} writes`);
    const lines = file.writes.join('').split('\r\n').filter(Boolean);
    assert.equal(lines[0], 'direction,edge_id,edge_type,tlp,created_at,node_id,node_type,node_title');
    assert.equal(lines.length, EDGES + 1);
    const rows = lines.slice(1).map((l) => l.split(','));
    assert.equal(new Set(rows.map((r) => r[1])).size, EDGES, 'every edge once');
    assert.ok(rows.every((r) => r[0] === 'out' && r[2] === 'leads_to' && r[6] === 'hbi' && /^x-\d{5}\.bin$/.test(r[7])));
    assert.deepEqual(page.errors, []);
  });
});
