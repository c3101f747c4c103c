// An import in the browser while the server works on it: the answer is held
// back on its way to the page, so the page is seen between the upload and the
// answer; then the
// row errors in row order and the link to what was imported.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Server, axeViolations, backends, click, goto, launch, scratchDir, screenshot, signedInPage, waitText } from './harness.mjs';

for (const backend of backends()) describe(`on ${backend}`, () => {
  let server;
  let browser;
  before(async () => {
    server = await Server.start(backend);
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('processing until the answer, the button disabled; errors in row order; a link to the nodes', async () => {
    const page = await signedInPage(browser, server);
    const dir = scratchDir('nqdb-import-');
    const file = path.join(dir, 'nodes.csv');
    fs.writeFileSync(file, 'type_name,value,hash_type,tlp\nhbi,held-one.exe,md5,white\n,two.exe,md5,white\nhbi,three.exe,md5,purple\n,four.exe,md5,white\n');
    await goto(page, '/graph/import/');
    await (await page.waitForSelector('input[type=file]')).uploadFile(file);

    // The import's answer waits here, the request itself sent in full, until
    // the page has been looked at.
    const cdp = await page.createCDPSession();
    await cdp.send('Fetch.enable', { patterns: [{ urlPattern: '*/api/v1/graph/import/csv*', requestStage: 'Response' }] });
    const paused = new Promise((r) => cdp.once('Fetch.requestPaused', (e) => r(e.requestId)));
    await click(page, 'Upload and import');
    const requestId = await paused;
    await page.waitForSelector('[data-testid=upload-progress][data-phase=processing]', { timeout: 60000 });
    await waitText(page, '[data-testid=upload-phase]', 'the server is processing the import');
    const button = await page.waitForSelector('::-p-aria([name="Upload and import"][role="button"])');
    assert.equal(await button.evaluate((b) => b.disabled), true);
    await screenshot(page, 'import-processing');
    await cdp.send('Fetch.continueRequest', { requestId });

    await waitText(page, '[data-testid=import-result]', '1 nodes and 0 edges created');
    const errors = await page.$$eval('[data-testid=import-errors] li', (li) => li.map((e) => e.textContent.replace(/:.*/, '')));
    assert.deepEqual(errors, ['row[3]', 'row[4]', 'row[5]']);
    assert.equal(await button.evaluate((b) => b.disabled), false);
    assert.equal(await page.$eval('[data-testid=upload-progress]', (e) => e.dataset.phase), 'done');
    assert.deepEqual(await axeViolations(page), []);

    await cdp.send('Fetch.disable');
    await click(page, 'See the imported nodes: the graph list shows the newest first');
    await page.waitForFunction(() => location.pathname === '/graph/', { timeout: 60000 });
    await waitText(page, 'main', 'held-one.exe');
    assert.deepEqual(page.errors, []);
  });
});
