// The graph schema page in the browser, against the real routes: a draft
// version is created, a bad type definition is refused with the server's own
// text, the mended one saved and published; a second version published
// archives the first, which is then rolled back to. A member without the
// right to edit the schema reads it and is offered no change.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, axeViolations, backends, click, fill, goto, launch, noDialog, screenshot, signedInPage, waitText } from './harness.mjs';

// The status shown in the row of `version`.
const statusOf = (page, version) =>
  page.$$eval(
    '[data-testid=schema-versions] tbody tr',
    (rows, v) => rows.find((r) => r.cells[0].textContent === v)?.cells[1].textContent ?? '',
    version,
  );

async function waitStatus(page, version, status) {
  await page.waitForFunction(
    (v, s) => [...document.querySelectorAll('[data-testid=schema-versions] tbody tr')].some((r) => r.cells[0].textContent === v && r.cells[1].textContent === s),
    { timeout: 60000 },
    version,
    status,
  );
}

// Replaces the text of the type definitions' editor.
async function typeDefinitions(page, version, defs) {
  const box = await page.waitForSelector(`::-p-aria([name="Type definitions of ${version}"])`);
  await box.evaluate((t) => {
    t.focus();
    t.select();
  });
  await page.keyboard.press('Delete');
  await box.type(JSON.stringify(defs));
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

  test('create a draft, meet the server text for a bad definition, publish, roll back', async () => {
    const page = await signedInPage(browser, server);
    await goto(page, '/graph/schema/');
    await waitText(page, 'h1', 'Graph schema');
    await waitText(page, 'main', 'No versions yet: create the first draft below.');
    assert.equal(await page.title(), 'Graph schema — NQDB');
    assert.deepEqual(await axeViolations(page), []);

    await fill(page, 'New version', '1.0.0');
    await click(page, 'Create draft', 'button');
    await waitStatus(page, '1.0.0', 'draft');
    await typeDefinitions(page, '1.0.0', { nodes: [{ name: 'widget', properties: [{ name: 'kind', type: 'enum', required: true }] }] });
    await click(page, 'Save type definitions', 'button');
    await waitText(page, '[role=alert]', 'invalid type definitions');
    await waitText(page, '[data-testid=error-details]', 'node[0].properties[0] ("kind"): enum type requires non-empty values list');
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, 'schema-refused');

    await typeDefinitions(page, '1.0.0', {
      nodes: [{ name: 'widget', properties: [{ name: 'kind', type: 'enum', values: ['small', 'large'], required: true }] }],
    });
    await click(page, 'Save type definitions', 'button');
    await waitText(page, '[data-testid=schema-versions]', 'nodes: widget');

    await click(page, 'Publish 1.0.0', 'button');
    await waitText(page, '[role=dialog]', 'Publish 1.0.0?');
    await click(page, 'Publish', 'button');
    await noDialog(page);
    await waitStatus(page, '1.0.0', 'active');

    await fill(page, 'New version', '2.0.0');
    await click(page, 'Create draft', 'button');
    await waitStatus(page, '2.0.0', 'draft');
    await click(page, 'Publish 2.0.0', 'button');
    await click(page, 'Publish', 'button');
    await noDialog(page);
    await waitStatus(page, '2.0.0', 'active');
    assert.equal(await statusOf(page, '1.0.0'), 'archived');
    // Rows of each status with their actions.
    assert.deepEqual(await axeViolations(page), []);

    await click(page, 'Roll back to 1.0.0', 'button');
    await waitText(page, '[role=dialog]', 'Roll back to 1.0.0?');
    await click(page, 'Roll back', 'button');
    await noDialog(page);
    await waitStatus(page, '1.0.0', 'active');
    assert.equal(await statusOf(page, '2.0.0'), 'archived');
    await screenshot(page, 'schema-versions');
    assert.deepEqual(page.errors, []);
  });

  test('a member reads the schema and is offered no change', async () => {
    const member = await server.addMember({ email: 'reader@example.com', password: 'Reader-Horse-9' });
    const page = await signedInPage(browser, server, member);
    await goto(page, '/graph/schema/');
    await waitText(page, 'main', 'Only graph and organisation administrators change the schema.');
    await waitText(page, '[data-testid=schema-versions]', '1.0.0');
    const buttons = await page.$$eval('main button', (bs) => bs.map((b) => b.textContent));
    for (const b of ['Create draft', 'Publish', 'Roll back to', 'Edit types', 'Save labels']) assert.equal(buttons.includes(b), false, b);
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(page.errors, []);
  });
});
