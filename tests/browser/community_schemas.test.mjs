// The community schema page against the real administration routes, on each
// database: the seeded rows listed with their origin; on a catalog publisher
// without a broker, publishing and unpublishing keep the local flag and tell
// why nothing was distributed; creating a row, with the server's refusal of
// definitions that do not parse; on any other installation, a catalog row is
// shown with its catalog id and revision, and its edit and deletion refused;
// a publisher on the fake broker distributes each publish and unpublish as
// the row's next catalog revision, and shows the broker's refusal.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { Server, axeViolations, backends, click, fill, goto, launch, navEntries, navigate, noDialog, screenshot, signedInPage, waitText } from './harness.mjs';
import { startBroker } from './fakebroker.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function sql(server, text) {
  if (server.db) {
    return execFileSync('psql', ['-h', '127.0.0.1', '-p', process.env.NQ_TEST_PG_PORT, '-U', 'nqtest', '-d', server.db, '-At', '-c', text], { encoding: 'utf8' });
  }
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', path.join(server.dir, 'nq.db'), text], { encoding: 'utf8' });
}

// The cells of the table's row whose name is `name`, as the page shows them.
async function rowOf(page, name) {
  return page.$$eval(
    '[data-testid=community-schemas] tbody tr',
    (rows, n) => rows.map((r) => [...r.cells].map((c) => c.innerText.trim().replace(/\n+/g, '\n'))).find((cells) => cells[0].split('\n')[0] === n),
    name,
  );
}

// Waits until the row of `name` tells exactly `want` about its last publish or unpublish.
async function outcome(page, name, want) {
  const sel = `[data-testid=distribution][data-schema="${name}"]`;
  await waitText(page, sel, want);
  assert.equal(await page.$eval(sel, (e) => e.textContent), want);
}

async function openSchemas(browser, server) {
  const page = await signedInPage(browser, server);
  await navigate(page, 'Community schemas');
  await waitText(page, 'h1', 'Community schemas');
  await waitText(page, '[data-testid=community-schemas]', 'VERIS');
  return page;
}

for (const backend of backends()) describe(`community schema page on ${backend}`, () => {
  let browser;
  before(async () => {
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
  });

  describe('on the catalog publisher without a broker', () => {
    let server;
    before(async () => {
      server = await Server.start(backend, ['--test', '--catalog-publisher']);
    });
    after(async () => {
      await server?.stop();
    });

    test('rows are listed, published and unpublished without distribution, created and seeded', async () => {
      const page = await openSchemas(browser, server);
      const veris = await rowOf(page, 'VERIS');
      // Badges are written in capitals.
      assert.deepEqual([veris[1], veris[2].toLowerCase()], ['Local', 'unpublished'], JSON.stringify(veris));
      await screenshot(page, 'community-schemas');
      assert.deepEqual(await axeViolations(page), []);

      // The local flag is stored; the answer tells why the broker got nothing.
      await click(page, 'Publish VERIS', 'button');
      await outcome(page, 'VERIS', 'published; not distributed: no broker configured');
      await page.waitForSelector('::-p-aria([name="Unpublish VERIS"][role="button"])', { timeout: 60000 });
      assert.equal((await rowOf(page, 'VERIS'))[2].split('\n')[0].toLowerCase(), 'published');
      await click(page, 'Unpublish VERIS', 'button');
      await outcome(page, 'VERIS', 'unpublished; not distributed: no broker configured');
      await page.waitForSelector('::-p-aria([name="Publish VERIS"][role="button"])', { timeout: 60000 });
      assert.equal((await rowOf(page, 'VERIS'))[1], 'Local', 'nothing was sent, so the row stays local');

      // Definitions the server cannot parse: its own text, in the form, which stays open.
      const bad = '{"nodes": 5}';
      const call = await server.client();
      const answer = await call('POST', '/admin/graph/schemas/', { name: '***', type_definitions: JSON.parse(bad) });
      assert.equal(answer.status, 422, JSON.stringify(answer.body));
      await click(page, 'New schema');
      await fill(page, 'Name', '***');
      await fill(page, 'Type definitions', bad);
      await click(page, 'Save');
      await waitText(page, '[role=dialog] [role=alert]', answer.body.error);
      await fill(page, 'Type definitions', '{"nodes": [');
      await click(page, 'Save');
      await waitText(page, '[role=dialog] [role=alert]', 'type definitions are not valid JSON');
      await fill(page, 'Type definitions', '{}');
      await click(page, 'Save');
      await noDialog(page);
      await waitText(page, '[data-testid=community-schemas]', '***');
      // A name that gives no catalog id.
      await click(page, 'Publish ***', 'button');
      await outcome(page, '***', 'published; not distributed: schema "***" has no usable catalog id');

      // Every built-in template already has its row from start-up.
      await click(page, 'Seed built-in templates');
      await waitText(page, '[data-testid=seed-result]', 'Created: none. Skipped: ');
      assert.match(await page.$eval('[data-testid=seed-result]', (e) => e.textContent), /VERIS/);
      assert.deepEqual(page.errors, []);
      assert.deepEqual(page.foreign, []);
    });
  });

  describe('on an installation that takes the catalog', () => {
    let server;
    before(async () => {
      server = await Server.start(backend, ['--test']);
    });
    after(async () => {
      await server?.stop();
    });

    test('a catalog row shows its catalog id and revision; its edit and deletion are refused', async () => {
      sql(server, `UPDATE community_graph_schemas SET origin = 'zell', catalog_id = 'veris', catalog_revision = 3 WHERE name = 'VERIS'`);
      const page = await openSchemas(browser, server);
      const [, origin] = await rowOf(page, 'VERIS');
      assert.equal(origin, 'Catalog\ncatalog id veris\nrevision 3');
      const refusal = 'this schema is published by the Zell catalog and is managed by the catalog sync; edit it upstream or adopt it into your org first';

      await click(page, 'Edit VERIS', 'button');
      await fill(page, 'Description', 'changed here');
      await click(page, 'Save');
      await waitText(page, '[role=dialog] [role=alert]', refusal);
      await page.keyboard.press('Escape');
      await noDialog(page);

      await click(page, 'Delete VERIS', 'button');
      await click(page, 'Yes, delete', 'button');
      await noDialog(page);
      await waitText(page, 'main [role=alert]', refusal);
      assert.notEqual(await rowOf(page, 'VERIS'), undefined, 'the row is still listed');

      // Publishing still sets the local flag; a non-publisher distributes nothing and says no more.
      await click(page, 'Publish VERIS', 'button');
      await outcome(page, 'VERIS', 'published; not distributed');
      const stored = sql(server, `SELECT published, description FROM community_graph_schemas WHERE name = 'VERIS'`).trim();
      assert.match(stored, /^(1|t)\|/, stored);
      assert.doesNotMatch(stored, /changed here/);
      assert.deepEqual(page.errors, []);

      // Without the tenant's administration right (a new session reads it): no
      // link, and the routes refuse.
      sql(server, `UPDATE role_assignments SET permission = 'rw' WHERE scope_type = 'tenant'`);
      const member = await signedInPage(browser, server);
      const entries = await navEntries(member);
      assert.ok(entries.includes('Ledger'), entries.join(', '));
      assert.ok(!entries.includes('Community schemas'), entries.join(', '));
      await goto(member, '/admin/schemas/');
      await waitText(member, 'main [role=alert]', 'unauthorized');
    });
  });

  describe('on the catalog publisher with a broker', () => {
    let broker;
    let server;
    let tenant;
    before(async () => {
      broker = await startBroker();
      server = await Server.start(backend, ['--test', '--catalog-publisher', '--broker-url', broker.url]);
      tenant = sql(server, 'SELECT id FROM tenants WHERE signing_public_key IS NOT NULL').trim();
      // The broker checks the ingest's signature against the keys registered at start.
      const registered = async () => (await broker.control('requests')).some(
        (r) => r.path === '/pki/register' && r.verified === true && r.headers?.['X-NQ-Tenant'] === tenant);
      for (let i = 0; i < 300 && !(await registered()); i++) await sleep(100);
      assert.ok(await registered(), 'the installation registers its keys at start');
      await broker.control('catalog/publisher', { tenant_id: tenant });
    });
    after(async () => {
      await server?.stop();
      broker?.stop();
    });

    test('each publish and unpublish is the next catalog revision; a refusal is told on the row', async () => {
      const page = await openSchemas(browser, server);
      await click(page, 'Publish VERIS', 'button');
      await outcome(page, 'VERIS', 'published; distributed');
      await waitText(page, '[data-testid=community-schemas]', 'revision 1');
      assert.equal((await rowOf(page, 'VERIS'))[1], 'Catalog\ncatalog id veris\nrevision 1');
      await click(page, 'Unpublish VERIS', 'button');
      await outcome(page, 'VERIS', 'unpublished; distributed');
      await waitText(page, '[data-testid=community-schemas]', 'revision 2');
      await screenshot(page, 'community-schemas-catalog');

      await broker.control('catalog/publisher', { tenant_id: 'someone-else' });
      await click(page, 'Publish VERIS', 'button');
      await outcome(page, 'VERIS', 'published; not distributed: the broker refused this install as the catalog publisher \u2014 ' +
        'check --catalog-publisher here against --platform-tenant-id on the broker');
      await page.waitForSelector('::-p-aria([name="Unpublish VERIS"][role="button"])', { timeout: 60000 });
      assert.equal((await rowOf(page, 'VERIS'))[1], 'Catalog\ncatalog id veris\nrevision 2', 'a refused revision is not counted');
      const entries = (await broker.control('catalog/entries')).map((e) => [e.catalog_id, e.revision, e.withdrawn]);
      assert.deepEqual(entries, [['veris', 1, false], ['veris', 2, true]]);
      assert.deepEqual(page.errors, []);
    });
  });
});
