// What the pages say where there is little to show: an empty list says what it
// would hold and how to add the first; an unset time is "—"; an imported node
// says what made it; a disabled button says why; a refusal says what to do;
// a server failure says what the server gave.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, axeViolations, backends, click, fill, goto, launch, pageCall, screenshot, signedInPage, sql, waitText } from './harness.mjs';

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

  test('the lists of an empty database: what they would hold and a way to the first', async () => {
    await goto(page, '/dashboard/');
    await waitText(page, '[data-testid=recent-nodes-empty]', 'No nodes yet.');
    assert.ok(await page.$('[data-testid=recent-nodes-empty] a[href="/graph/import/"]'), 'a way to the first node');
    await waitText(page, '[data-testid=recent-insights-empty]', 'newest insights');
    await goto(page, '/insights/');
    await waitText(page, '[data-testid=empty-state]', 'No insights yet');
    assert.equal(await page.$('[data-testid=facets]'), null, 'facet headings over no values');
    assert.equal(await page.$('[data-testid=insight-table]'), null);
    await screenshot(page, 'insights-empty');
    assert.deepEqual(await axeViolations(page), []);
    await click(page, 'Write the first insight', 'button');
    await page.waitForSelector('[data-testid=new-insight]', { timeout: 60000 });
  });

  test('an imported node: no zero times, its source named, its empty change log explained', async () => {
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
    await waitText(page, '[data-testid=change-log-empty]', 'No change yet');
    assert.equal(await page.$('[data-testid=change-log]'), null, 'column heads over no rows');
    await screenshot(page, 'node-imported');
  });

  test('a cluster without members says why its signature cannot be saved', async () => {
    const made = await call('POST', '/graph/nodes', { type_name: 'cluster', properties: { name: 'lonely' } });
    assert.equal(made.status, 201, JSON.stringify(made.body));
    await goto(page, `/graph/nodes/${made.body.id}/`);
    await fill(page, 'Signature name', 'lonely-1');
    const save = await page.waitForSelector('::-p-aria([name="Save signature"][role="button"])', { timeout: 60000 });
    assert.ok(await save.evaluate((b) => b.disabled));
    await waitText(page, '[data-testid=signature-why]', 'this cluster has none yet');
    const why = await save.evaluate((b) => document.getElementById(b.getAttribute('aria-describedby'))?.textContent ?? '');
    assert.match(why, /member nodes/);
  });

  test('an export that needs an approval offers to request it', async () => {
    const me = await call('GET', '/profile/');
    sql(server, `UPDATE tenants SET publishing_policy = 'requires_approval' WHERE id = '${me.body.edges.tenant.id}'`);
    const made = await call('POST', '/insight/', { title: 'Gulls at noon', report: 'They **dive**.' });
    assert.equal(made.status, 201, JSON.stringify(made.body));
    await goto(page, `/insights/${made.body.id}/`);
    await waitText(page, 'h1', 'Gulls at noon');
    await click(page, 'Export Markdown');
    await waitText(page, '[data-testid=export-needs-approval]', 'approves');
    assert.equal(await page.$('[data-testid=error]'), null, 'the bare refusal');
    await click(page, 'Request approval');
    await waitText(page, '[data-testid=download-result]', 'Waiting for a consortium administrator');
  });

  test('a server failure shows the server\'s text and says that it named no cause', async () => {
    if (server.db) {
      sql(server, `CREATE FUNCTION nq_refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ LANGUAGE plpgsql;
        CREATE TRIGGER refuse_provider BEFORE INSERT ON provider_configs FOR EACH ROW EXECUTE FUNCTION nq_refuse()`);
    } else {
      sql(server, `CREATE TRIGGER refuse_provider BEFORE INSERT ON provider_configs BEGIN SELECT RAISE(ABORT, 'refused'); END`);
    }
    await goto(page, '/settings/ai-provider/');
    await (await page.waitForSelector('input[type=password]', { timeout: 60000 })).type('sk-test');
    await click(page, 'Save');
    await waitText(page, '[data-testid=error]', 'failed to save provider settings');
    await waitText(page, '[data-testid=error-details]', 'status 500');
  });
});
