// Nodes picked by search, not by a typed id: a cluster merged into another
// found by its name (its governance shown as fields), and a node shared into a
// consortium found by its value.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, axeViolations, backends, click, goto, launch, noDialog, pick, signedInPage, waitText } from './harness.mjs';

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

  test('merge picks the other cluster by search; sharing picks the node by search', async () => {
    const call = await server.client();
    const cluster = (name) => call('POST', '/graph/nodes', { type_name: 'cluster', properties: { name } });
    const alpha = await cluster('Alpha Ring');
    const beta = await cluster('Beta Ring');
    assert.equal(beta.status, 201, JSON.stringify(beta.body));
    const node = await call('POST', '/graph/nodes', { type_name: 'hbi', properties: { value: 'findme.exe', hash_type: 'md5' } });
    assert.equal(node.status, 201, JSON.stringify(node.body));
    const ring = await call('POST', '/consortium/', { name: 'Pick Ring' });
    assert.equal(ring.status, 201, JSON.stringify(ring.body));

    const page = await signedInPage(browser, server);
    await goto(page, `/graph/nodes/${alpha.body.id}/`);
    await waitText(page, '[data-testid=governance]', 'Mode');
    const governance = await page.$eval('[data-testid=governance]', (t) => t.innerText);
    assert.match(governance, /Mode\s+Open/);
    assert.doesNotMatch(governance, /[{}"]/);
    await pick(page, 'Merge into cluster', 'Beta', 'Beta Ring');
    assert.deepEqual(await axeViolations(page), []);
    await click(page, 'Merge', 'button');
    await waitText(page, '[role=dialog]', 'Merge this cluster?');
    // The dialog's own button, not the page's behind it.
    await (await page.waitForSelector('[role=dialog] ::-p-aria([name="Merge"][role="button"])')).click();
    await noDialog(page);
    await waitText(page, '[role=status]', 'merged');

    await goto(page, `/consortium/${ring.body.id}/`);
    await pick(page, 'Node', 'findme', 'findme.exe');
    await click(page, 'Share', 'button');
    await waitText(page, '[data-testid=share-staged]', 'unless you undo it');
    assert.deepEqual(page.errors, []);
  });
});
