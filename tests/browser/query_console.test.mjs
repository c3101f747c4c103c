// The query console over a large answer: typing stays quick while ten
// thousand rows are on screen, parsing waits for a pause in the typing, and
// the rows are drawn as they come into view. The figures (ms per key, time to
// rows on screen, parse requests per burst) are printed and kept as an
// artifact; nothing here asserts on time. The whole result exports page by
// page into a file, as CSV and as a STIX bundle.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Server, artifacts, backends, click, fakeSaveFile, goto, landed, launch, openPage, scratchDir, screenshot, signIn, signedInPage, typeQuery, waitText } from './harness.mjs';

const N = 10000;
const ALL = 50000; // hbi nodes seeded, all of them exported
const DOMAINS = 1200;

for (const backend of backends()) describe(`on ${backend}`, () => {
  let server;
  let browser;
  let page;
  const figures = {};
  before(async () => {
    server = await Server.start(backend);
    browser = await launch();
    const call = await server.client();
    for (let start = 0; start < ALL; start += 1000) {
      const nodes = [];
      for (let i = start; i < start + 1000; i++) nodes.push({ type_name: 'hbi', tlp: 'green', properties: { value: `bulk-${String(i).padStart(5, '0')}.bin`, hash_type: 'md5' } });
      const r = await call('POST', '/graph/bulk', { nodes });
      assert.equal(r.status, 201, JSON.stringify(r.body).slice(0, 300));
    }
    // Domains, which the TAXII collection serves as STIX indicators.
    const domains = [];
    for (let i = 0; i < DOMAINS; i++) domains.push({ type_name: 'nbi', tlp: 'white', properties: { value: `d-${i}.example`, indicator_type: 'domain' } });
    for (let start = 0; start < DOMAINS; start += 1000) assert.equal((await call('POST', '/graph/bulk', { nodes: domains.slice(start, start + 1000) })).status, 201);
    page = await signedInPage(browser, server);
  });
  after(async () => {
    fs.mkdirSync(artifacts, { recursive: true });
    fs.writeFileSync(path.join(artifacts, `query-console-figures-${backend}.json`), JSON.stringify(figures, null, 2));
    console.log(`query console figures (${backend}):`, JSON.stringify(figures));
    await browser?.close();
    await server?.stop();
  });

  test('ten thousand rows come on screen virtualised; typing over them stays quick and parses once per burst', async () => {
    await goto(page, '/query/');
    await typeQuery(page, `hbi limit ${N}`);
    await waitText(page, '[data-testid=parse-verdict]', 'valid query');
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/v1/graph/query') && r.request().method() === 'POST', { timeout: 120000 });
    await click(page, 'Run');
    await answered;
    // From the answer's last byte to the first frame with rows in the table.
    const shown = await page.waitForFunction(
      () => {
        if (!document.querySelector('[data-testid=result-table] tbody tr:not([aria-hidden]) a')) return false;
        const e = performance.getEntriesByType('resource').filter((r) => r.name.endsWith('/api/v1/graph/query')).pop();
        return e ? performance.now() - e.responseEnd : false;
      },
      { polling: 'raf', timeout: 120000 },
    );
    figures.ms_to_rows_on_screen = Math.round(await shown.jsonValue());
    // So many nodes are drawn only on request: the layout would hold the page.
    await waitText(page, '[data-testid=drawing-on-request]', `Draw ${N} nodes`);
    // Each key timed in the page from its event to the frame after its work.
    await page.evaluate(() => {
      window.nqKeys = [];
      document.querySelector('[data-testid=nqql-editor]').addEventListener(
        'keydown',
        (e) => {
          const at = e.timeStamp;
          requestAnimationFrame(() => setTimeout(() => window.nqKeys.push(performance.now() - at), 0));
        },
        true,
      );
    });
    const parses = [];
    const seen = (r) => r.url().endsWith('/api/v1/graph/query/parse') && parses.push(r.url());
    page.on('request', seen);
    const editor = await page.waitForSelector('[data-testid=nqql-editor]');
    await editor.click();
    await page.keyboard.press('End');
    const burst = ' offset 1';
    await page.keyboard.type(burst, { delay: 40 });
    await waitText(page, '[data-testid=parse-verdict]', 'valid query');
    await page.waitForFunction((n) => window.nqKeys.length >= n, { timeout: 120000 }, burst.length);
    await new Promise((r) => setTimeout(r, 1500));
    page.off('request', seen);
    const keys = await page.evaluate(() => window.nqKeys);
    figures.keys_typed = keys.length;
    figures.ms_per_key_mean = Math.round(keys.reduce((a, b) => a + b, 0) / keys.length);
    figures.ms_per_key_max = Math.round(Math.max(...keys));
    figures.parse_requests_per_burst = parses.length;
    await waitText(page, '[data-testid=query-summary]', `${N} nodes, 0 edges`);
    const table = await page.waitForSelector('[data-testid=result-table]');
    assert.equal(await table.evaluate((t) => t.getAttribute('aria-rowcount')), String(N + 1));
    const drawnRows = () => page.$$eval('[data-testid=result-table] tbody tr[aria-rowindex] td:has(a)', (r) => r.map((x) => x.textContent));
    const firstRows = await drawnRows();
    assert.ok(firstRows.length > 0 && firstRows.length < 200, `${firstRows.length} rows drawn`);
    assert.ok(firstRows.every((t) => t.startsWith('bulk-')));
    // Scrolled to the end, the last rows are drawn, the first ones no more.
    await page.$eval('[data-testid=result-scroll]', (b) => b.scrollTo(0, b.scrollHeight));
    await page.waitForFunction((n) => document.querySelector(`[data-testid=result-table] tr[aria-rowindex="${n + 1}"]`), { timeout: 60000 }, N);
    const lastRows = await drawnRows();
    assert.ok(lastRows.length < 200, `${lastRows.length} rows drawn`);
    assert.ok(!lastRows.includes(firstRows[0]));
    await screenshot(page, 'query-ten-thousand');

    // The burst is parsed after it, not key by key.
    assert.ok(parses.length >= 1 && parses.length <= 2, `${parses.length} parse requests for ${burst.length} keys`);
    // The table is the same answer's, still virtualised.
    assert.ok((await drawnRows()).length < 200);
    assert.deepEqual(page.errors, []);
  });

  test('the whole result exports into a file page by page, as CSV and as a STIX bundle', async () => {
    const file = await fakeSaveFile(page);
    await goto(page, '/query/');
    await typeQuery(page, 'hbi');
    await waitText(page, '[data-testid=parse-verdict]', 'valid query');
    await click(page, 'Run');
    await waitText(page, '[data-testid=query-summary]', '1000 nodes');
    const heap = () => page.evaluate(() => performance.memory?.usedJSHeapSize ?? 0);
    const heapBefore = await heap();
    const started = Date.now();
    await click(page, 'Export CSV');
    await waitText(page, '[data-testid=export-progress]', `Exported ${ALL} rows.`);
    figures.ms_to_export_50000_csv = Date.now() - started;
    figures.heap_mb_before_after_export = [heapBefore, await heap()].map((b) => Math.round(b / 2 ** 20));
    assert.ok(file.closed);
    // One write a page of the route, not the whole result at once.
    assert.ok(file.writes.length >= ALL / 1000, `${file.writes.length} writes`);
    const lines = file.writes.join('').split('\r\n').filter(Boolean);
    assert.equal(lines[0], 'id,type_name,title,tlp,verdict,created_at,updated_at,out,in,properties');
    assert.equal(lines.length, ALL + 1);
    const ids = new Set(lines.slice(1).map((l) => l.split(',')[0]));
    assert.equal(ids.size, ALL, 'every node once');
    assert.match(lines[1], /^[0-9a-f-]{36},hbi,bulk-\d{5}\.bin,green,/);

    // The STIX bundle holds one indicator for each node the query matched.
    file.reset();
    await typeQuery(page, 'nbi limit 5000');
    await waitText(page, '[data-testid=parse-verdict]', 'valid query');
    await click(page, 'Run');
    await waitText(page, '[data-testid=query-summary]', `${DOMAINS} nodes`);
    await click(page, 'Export STIX');
    await waitText(page, '[data-testid=export-progress]', `Exported ${DOMAINS} STIX objects.`);
    assert.ok(file.closed);
    const bundle = JSON.parse(file.writes.join(''));
    assert.equal(bundle.type, 'bundle');
    const indicators = bundle.objects.filter((o) => o.type === 'indicator');
    assert.equal(new Set(indicators.map((o) => o.id)).size, DOMAINS);
    const call = await server.client();
    const direct = await call('POST', '/graph/query', { query: 'nbi limit 5000' });
    assert.deepEqual(new Set(indicators.map((o) => o.name)), new Set(direct.body.nodes.map((n) => n.properties.value)));
    // The white marking they refer to, once.
    assert.deepEqual(bundle.objects.filter((o) => o.type === 'marking-definition').map((o) => o.id), [indicators[0].object_marking_refs[0]]);
    assert.deepEqual(page.errors, []);
  });

  test('where the page cannot write a file itself, the pages are saved as one download', async () => {
    const p = await openPage(browser, server);
    await p.evaluateOnNewDocument(() => Object.defineProperty(window, 'showSaveFilePicker', { value: undefined }));
    const dir = scratchDir('nqdb-export-');
    const cdp = await p.createCDPSession();
    await cdp.send('Page.setDownloadBehavior', { behavior: 'allow', downloadPath: dir });
    await signIn(p);
    await landed(p);
    await goto(p, '/query/');
    await typeQuery(p, 'nbi');
    await waitText(p, '[data-testid=parse-verdict]', 'valid query');
    await click(p, 'Run');
    await waitText(p, '[data-testid=query-summary]', '1000 nodes');
    await click(p, 'Export CSV');
    // Every match, not only the thousand on screen.
    await waitText(p, '[data-testid=export-progress]', `Exported ${DOMAINS} rows.`);
    const file = path.join(dir, 'query-result.csv');
    for (let i = 0; i < 600 && !fs.existsSync(file); i++) await new Promise((r) => setTimeout(r, 100));
    const lines = fs.readFileSync(file, 'utf8').split('\r\n').filter(Boolean);
    assert.equal(lines.length, DOMAINS + 1);
    assert.equal(new Set(lines.slice(1).map((l) => l.split(',')[2])).size, DOMAINS);
    assert.deepEqual(p.errors, []);
  });
});
