// An import in the browser while the server works on it: the answer is held
// back on its way to the page, so the page is seen between the upload and the
// answer; then the
// row errors in row order and the link to what was imported. A file of some
// thousands of rows shows its rows written of the total from the server's
// import job, and the page of import jobs lists it with the row it refused.
// Rows of types the schema does not declare are imported and shown as
// warnings, apart from the refused rows, on both pages.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Server, axeViolations, backends, click, goto, launch, scratchDir, screenshot, signedInPage, waitText } from './harness.mjs';

// Opens the import page with `text` as the CSV file chosen, starts the import
// and holds its answer on the way back (the request itself sent in full)
// until `release` is called, once the server is processing it.
async function heldImport(page, name, text) {
  const file = path.join(scratchDir('nqdb-import-'), name);
  fs.writeFileSync(file, text);
  await goto(page, '/graph/import/');
  await (await page.waitForSelector('input[type=file]')).uploadFile(file);
  const cdp = await page.createCDPSession();
  await cdp.send('Fetch.enable', { patterns: [{ urlPattern: '*/api/v1/graph/import/csv*', requestStage: 'Response' }] });
  const paused = new Promise((r) => cdp.once('Fetch.requestPaused', (e) => r(e.requestId)));
  await click(page, 'Upload and import');
  const requestId = await paused;
  await page.waitForSelector('[data-testid=upload-progress][data-phase=processing]', { timeout: 60000 });
  return {
    release: () => cdp.send('Fetch.continueRequest', { requestId }),
    done: () => cdp.send('Fetch.disable'),
  };
}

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
    // Before the first import the jobs page says what it would list.
    await goto(page, '/graph/imports/');
    await waitText(page, '[data-testid=import-jobs-empty]', 'No imports yet');
    // The import's answer waits until the page has been looked at.
    const held = await heldImport(page, 'nodes.csv', 'type_name,value,hash_type,tlp\nhbi,held-one.exe,md5,white\n,two.exe,md5,white\nhbi,three.exe,md5,purple\n,four.exe,md5,white\n');
    await waitText(page, '[data-testid=upload-phase]', 'the server is processing the import');
    const button = await page.waitForSelector('::-p-aria([name="Upload and import"][role="button"])');
    assert.equal(await button.evaluate((b) => b.disabled), true);
    await screenshot(page, 'import-processing');
    await held.release();

    await waitText(page, '[data-testid=import-result]', '1 nodes and 0 edges created');
    const errors = await page.$$eval('[data-testid=import-errors] li', (li) => li.map((e) => e.textContent.replace(/:.*/, '')));
    assert.deepEqual(errors, ['row[3]', 'row[4]', 'row[5]']);
    assert.equal(await button.evaluate((b) => b.disabled), false);
    assert.equal(await page.$eval('[data-testid=upload-progress]', (e) => e.dataset.phase), 'done');
    assert.deepEqual(await axeViolations(page), []);

    await held.done();
    await click(page, 'See the imported nodes: the graph list shows the newest first');
    await page.waitForFunction(() => location.pathname === '/graph/', { timeout: 60000 });
    await waitText(page, 'main', 'held-one.exe');
    assert.deepEqual(page.errors, []);
  });

  test('thousands of rows: rows written of the total while the server works; the jobs page lists the refused row', async () => {
    const ROWS = 5000;
    const BAD = 2500; // its TLP is not one of the four levels
    const REFUSED = `row[${BAD + 2}]: invalid tlp level "Green": must be one of [white green amber red]`;
    const page = await signedInPage(browser, server);
    let text = 'type_name,value,hash_type,tlp\n';
    for (let i = 0; i < ROWS; i++) text += `hbi,many-${i}.exe,md5,${i === BAD ? 'Green' : 'white'}\n`;
    const held = await heldImport(page, 'many.csv', text);
    // The answer is held: what the page shows comes from the job.
    await waitText(page, '[data-testid=import-rows]', `${(ROWS - 1).toLocaleString('en')} of ${ROWS.toLocaleString('en')} rows written`);
    await screenshot(page, 'import-rows-written');
    await held.release();
    await waitText(page, '[data-testid=import-result]', `${ROWS - 1} nodes and 0 edges created`);
    const errors = await page.$$eval('[data-testid=import-errors] li', (li) => li.map((e) => e.textContent));
    assert.deepEqual(errors, [REFUSED]);
    assert.equal(await page.$('[data-testid=import-warnings]'), null);
    await waitText(page, '[data-testid=import-rows]', '1 refused');
    await held.done();

    await click(page, 'All imports, with their progress, the rows they refused and their warnings');
    await page.waitForFunction(() => location.pathname === '/graph/imports/', { timeout: 60000 });
    const row = await page.waitForSelector('[data-testid=import-jobs] tbody tr[data-status=completed]', { timeout: 60000 });
    await waitText(page, '[data-testid=import-jobs]', `${(ROWS - 1).toLocaleString('en')} of ${ROWS.toLocaleString('en')} rows written, 1 refused`);
    const listed = await page.$$eval('[data-testid=job-errors] li', (li) => li.map((e) => e.textContent));
    assert.ok(listed.includes(REFUSED), JSON.stringify(listed));
    assert.ok(row);
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, 'import-jobs');
    assert.deepEqual(page.errors, []);
  });

  test('rows of types the schema does not declare: imported, and listed as warnings apart from the refused row', async () => {
    const page = await signedInPage(browser, server);
    const held = await heldImport(page, 'undeclared.csv', 'type_name,value,tlp\nmalware,emotet,white\nhbi,x.exe,Green\ntool,mimikatz,white\nmalware,trickbot,white\n');
    await held.release();
    await waitText(page, '[data-testid=import-result]', '3 nodes and 0 edges created');
    await held.done();
    const errors = await page.$$eval('[data-testid=import-errors] li', (li) => li.map((e) => e.textContent));
    assert.deepEqual(errors, ['row[3]: invalid tlp level "Green": must be one of [white green amber red]']);
    const summary = '3 rows of types the schema does not declare: malware, tool';
    await waitText(page, '[data-testid=import-warnings-summary]', summary);
    const warnings = [
      'row[2]: node type "malware" is not declared by the active schema',
      'row[4]: node type "tool" is not declared by the active schema',
      'row[5]: node type "malware" is not declared by the active schema',
    ];
    const shown = (p, sel) => p.$$eval(sel, (li) => li.map((e) => e.textContent));
    assert.deepEqual(await shown(page, '[data-testid=import-warnings-list] li'), warnings);
    await screenshot(page, 'import-warnings');
    assert.deepEqual(await axeViolations(page), []);

    await click(page, 'All imports, with their progress, the rows they refused and their warnings');
    await page.waitForFunction(() => location.pathname === '/graph/imports/', { timeout: 60000 });
    await waitText(page, '[data-testid=job-warnings-summary]', summary);
    const row = await page.waitForSelector('[data-testid=import-jobs] tbody tr:has([data-testid=job-warnings])');
    assert.deepEqual(await shown(row, '[data-testid=job-warnings-list] li'), warnings);
    assert.deepEqual(await shown(row, '[data-testid=job-errors] li'), [errors[0]]);
    await waitText(page, '[data-testid=import-jobs]', '3 of 4 rows written, 1 refused');
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, 'import-jobs-warnings');
    assert.deepEqual(page.errors, []);
  });
});
