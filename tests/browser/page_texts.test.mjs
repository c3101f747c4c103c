// What the pages say of a node: an unset time is "—"; an imported node says
// what made it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, backends, goto, launch, pageCall, screenshot, signedInPage, waitText } from './harness.mjs';

for (const backend of backends()) describe(`page texts on ${backend}`, () => {
  let server;
  let browser;
  let page;
  const call = (method, p, body) => pageCall(page, server, method, p, body);
  before(async () => {
    server = await Server.start(backend);
    browser = await launch();
    page = await signedInPage(browser, server);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('an imported node: no zero times, and its source named', async () => {
    const made = await call('POST', '/graph/bulk', { nodes: [{ type_name: 'nbi', properties: { value: '203.0.113.9', indicator_type: 'ip' } }] });
    assert.equal(made.status, 201, JSON.stringify(made.body));
    const id = made.body.node_ids[0];
    const node = await call('GET', `/graph/nodes/${id}`);
    assert.equal(node.body.source_system, 'bulk_import');
    await goto(page, `/graph/nodes/${id}/`);
    await waitText(page, '[data-testid=properties]', '203.0.113.9');
    const times = await page.$$eval('[data-testid=properties] tr', (rows) =>
      Object.fromEntries(rows.map((r) => [r.cells[0].textContent, r.cells[1].textContent]).filter(([k]) => /observed/.test(k))));
    assert.deepEqual(times, { 'first observed': '—', 'last observed': '—' });
    assert.doesNotMatch(await page.evaluate(() => document.body.innerText), /1\/1\/1|0001/);
    await waitText(page, '[data-testid=provenance]', 'Provenance: Imported by ');
    await screenshot(page, 'node-imported');
  });
});
