// The consortium pages against the real consortium routes, on each database:
// a consortium made and listed, an invitation created and revoked, the
// consortium dissolved, and a graph schema published into one and imported. The finer cases of the pages (refusals, approvals,
// accepting a link as another organisation) run against the stand-in in
// consortium.test.mjs.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, axeViolations, backends, click, fill, goto, launch, noDialog, select, signedInPage, waitText } from './harness.mjs';

const at = (page, re) => page.waitForFunction((src) => new RegExp(src).test(location.pathname + location.search), { timeout: 60000 }, re.source);

for (const backend of backends()) describe(`consortium pages on ${backend}`, () => {
  let server;
  let browser;
  let call;
  before(async () => {
    server = await Server.start(backend);
    browser = await launch();
    call = await server.client();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('a consortium made on the page is listed, its invitation created and revoked, and it is dissolved', async () => {
    const me = await call('GET', '/profile/');
    assert.equal(me.status, 200, JSON.stringify(me.body));
    const tenant = me.body.edges.tenant;
    const page = await signedInPage(browser, server);
    await goto(page, '/consortium/');
    await waitText(page, 'main', 'Your organisation belongs to no consortium yet.');
    await click(page, 'New consortium');
    await fill(page, 'Name', 'Real Ring');
    await click(page, 'Create');
    await at(page, /^\/consortium\/[0-9a-f-]{36}\/$/);
    const id = await page.evaluate(() => location.pathname.split('/')[2]);
    await waitText(page, 'h1', 'Real Ring');
    await waitText(page, '[data-testid=member-table]', tenant.name);
    // What the page shows is what the server stored.
    const stored = await call('GET', `/consortium/${id}/`);
    assert.equal(stored.status, 200, JSON.stringify(stored.body));
    assert.equal(stored.body.name, 'Real Ring');

    await goto(page, '/consortium/');
    await waitText(page, '[data-testid=consortium-table]', 'Real Ring');
    const rows = await page.$$eval('[data-testid=consortium-table] tbody tr', (r) => r.map((x) => [...x.cells].map((c) => c.textContent)));
    assert.equal(rows.length, 1);
    assert.equal(rows[0][0], 'Real Ring');
    assert.ok(rows[0].includes('Private') && rows[0].includes('owner'), JSON.stringify(rows));

    await goto(page, `/consortium/${id}/`);
    await click(page, 'Create invitation');
    await waitText(page, '[data-testid=invite-created]', 'Neither is shown again');
    const link = await page.$eval('[data-testid=invite-link]', (e) => e.textContent);
    assert.match(link, new RegExp(`^${server.origin}/consortium/\\?invite=[0-9a-f]{64}$`));
    await click(page, 'Revoke this invitation');
    await page.waitForSelector('[data-testid=invite-created]', { hidden: true });
    assert.equal(await page.$('[data-testid=error]'), null, 'the revocation was accepted');

    await click(page, 'Dissolve consortium');
    await click(page, 'Dissolve');
    await at(page, /^\/consortium\/$/);
    await noDialog(page);
    await waitText(page, 'main', 'Your organisation belongs to no consortium yet.');
    assert.equal((await call('GET', `/consortium/${id}/`)).status, 404);
    assert.deepEqual(page.foreign, []);
    assert.deepEqual(page.errors, []);
  });

  test('an active schema version is published into a consortium and imported back as a new version', async () => {
    const made = await call('POST', '/consortium/', { name: 'Schema Ring' });
    assert.equal(made.status, 201, JSON.stringify(made.body));
    const v = await call('POST', '/graph/schema/versions', { version: 'ring-types-1' });
    assert.equal(v.status, 201, JSON.stringify(v.body));
    const types = await call('PUT', `/graph/schema/versions/${v.body.id}/type-definitions`, { type_definitions: { nodes: [{ name: 'malware_family', properties: [] }] } });
    assert.equal(types.status, 200, JSON.stringify(types.body));
    const on = await call('POST', `/graph/schema/versions/${v.body.id}/publish`);
    assert.equal(on.status, 200, JSON.stringify(on.body));

    const page = await signedInPage(browser, server);
    await goto(page, `/consortium/${made.body.id}/`);
    await waitText(page, 'main', 'No graph schema is published here yet.');
    await select(page, 'Active schema version to publish', 'ring-types-1');
    await click(page, 'Publish to consortium');
    await waitText(page, '[data-testid=consortium-schemas]', 'ring-types-1');
    const listed = await call('GET', `/consortium/${made.body.id}/graph/schemas`);
    assert.equal(listed.status, 200, JSON.stringify(listed.body));
    assert.equal(listed.body.length, 1);

    await click(page, 'Import as a new version');
    await waitText(page, '[data-testid=schema-imported]', 'Imported as version imported-');
    const versions = await call('GET', '/graph/schema/versions');
    assert.ok(versions.body.some((x) => x.version.startsWith('imported-') && x.schema_status === 'draft'), JSON.stringify(versions.body));
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(page.foreign, []);
    assert.deepEqual(page.errors, []);
  });
});
