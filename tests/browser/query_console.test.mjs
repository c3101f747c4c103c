// The query console over a large answer: typing stays quick while ten
// thousand rows are on screen, parsing waits for a pause in the typing, and
// the rows are drawn as they come into view. The figures (ms per key, time to
// rows on screen, parse requests per burst) are printed and kept as an
// artifact; nothing here asserts on time.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Server, artifacts, backends, click, goto, launch, screenshot, signedInPage, typeQuery, waitText } from './harness.mjs';

const N = 10000;

for (const backend of backends()) describe(`on ${backend}`, () => {
  let server;
  let browser;
  let page;
  const figures = {};
  before(async () => {
    server = await Server.start(backend);
    browser = await launch();
    const call = await server.client();
    for (let start = 0; start < N; start += 1000) {
      const nodes = [];
      for (let i = start; i < start + 1000; i++) nodes.push({ type_name: 'hbi', tlp: 'green', properties: { value: `bulk-${String(i).padStart(5, '0')}.bin`, hash_type: 'md5' } });
      const r = await call('POST', '/graph/bulk', { nodes });
      assert.equal(r.status, 201, JSON.stringify(r.body).slice(0, 300));
    }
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
    const drawnRows = () => page.$$eval('[data-testid=result-table] tbody tr[aria-rowindex]', (r) => r.map((x) => x.cells[0].textContent));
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
});
