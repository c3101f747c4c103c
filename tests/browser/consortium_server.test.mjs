// The consortium pages against the real consortium routes, on each database:
// a consortium made and listed, an invitation created and revoked, and the
// consortium dissolved. The finer cases of the pages (refusals, approvals,
// accepting a link as another organisation) run against the stand-in in
// consortium.test.mjs.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, backends, click, fill, goto, launch, noDialog, signedInPage, waitText } from './harness.mjs';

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
});
