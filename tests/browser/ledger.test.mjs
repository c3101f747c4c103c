// The ledger page against the real ledger routes, on each database: the
// organisation's audit rows listed newest first and filtered by source, a
// proof check answered as unavailable (this run has no ledger server), the
// consortium export downloaded with its signature, and the server's refusal
// once the membership is revoked.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Server, axeViolations, backends, click, goto, launch, screenshot, select, signedInPage, waitText } from './harness.mjs';

// Runs SQL on the server's database (rows the routes themselves do not write).
function sql(server, text) {
  if (server.db) {
    return execFileSync('psql', ['-h', '127.0.0.1', '-p', process.env.NQ_TEST_PG_PORT, '-U', 'nqtest', '-d', server.db, '-At', '-c', text], { encoding: 'utf8' });
  }
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', path.join(server.dir, 'nq.db'), text], { encoding: 'utf8' });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

for (const backend of backends()) describe(`ledger page on ${backend}`, () => {
  let server;
  let browser;
  let call;
  before(async () => {
    server = await Server.start(backend, ['--no-ledger']);
    browser = await launch();
    call = await server.client();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('records are listed, checked, filtered, and a consortium ledger is exported', async () => {
    const me = await call('GET', '/profile/');
    assert.equal(me.status, 200, JSON.stringify(me.body));
    const tenant = me.body.edges.tenant.id;
    const row = (id, at, tx, payload) =>
      `INSERT INTO audit_logs (id, created_at, updated_at, tlp, archived, action, resource_type, resource_id, payload, ledger_tx_id, audit_log_tenant, audit_log_actor) ` +
      `VALUES ('${id}', '${at}', '${at}', 'white', false, 'update', 'Cluster', '00000000-0000-4000-8000-00000000c1c1', '${payload}', ${tx}, '${tenant}', '${me.body.id}')`;
    sql(server, row('00000000-0000-4000-8000-0000000000d1', '2026-01-01T00:00:00Z', 0, 'older'));
    sql(server, row('00000000-0000-4000-8000-0000000000d2', '2026-01-02T00:00:00Z', 5, 'x'.repeat(161)));
    const made = await call('POST', '/consortium/', { name: 'Ledger Ring' });
    assert.equal(made.status, 201, JSON.stringify(made.body));
    const ring = made.body.id;

    const page = await signedInPage(browser, server);
    await goto(page, '/ledger/');
    await waitText(page, 'h1', 'Ledger');
    await waitText(page, '[data-testid=ledger-table]', `${'x'.repeat(160)}…`);
    const ids = await page.$$eval('[data-testid=ledger-table] tbody tr', (rows) => rows.map((r) => r.dataset.record));
    assert.ok(ids.indexOf('00000000-0000-4000-8000-0000000000d2') < ids.indexOf('00000000-0000-4000-8000-0000000000d1'), JSON.stringify(ids));
    await screenshot(page, 'ledger');
    assert.deepEqual(await axeViolations(page), []);

    // The row with a transaction: no ledger in this run, so no proof.
    const newest = await page.$('[data-record="00000000-0000-4000-8000-0000000000d2"] button');
    await newest.click();
    await waitText(page, '[data-record="00000000-0000-4000-8000-0000000000d2"] [data-testid=proof-result]', 'no ledger proof is available for this record');
    assert.equal(await page.$eval('[data-record="00000000-0000-4000-8000-0000000000d2"] [data-testid=proof-result]', (e) => e.dataset.shape), 'unavailable');

    // Only consortium events: the audit rows leave the list.
    await select(page, 'Source', 'Consortium events');
    await waitText(page, 'main', 'No ledger records for your organisation yet.');
    await select(page, 'Source', 'Audit log');
    await waitText(page, '[data-testid=ledger-table]', 'older');

    // The export, downloaded as the server wrote it.
    const downloads = fs.mkdtempSync(path.join(server.dir, 'downloads-'));
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads, browserContextId: page.browserContext().id });
    await select(page, 'Consortium', 'Ledger Ring');
    await click(page, 'Download export');
    const name = `consortium-${ring}-ledger-export.json`;
    await waitText(page, '[data-testid=export-saved]', name);
    const file = path.join(downloads, name);
    for (let i = 0; i < 100 && !fs.existsSync(file); i++) await sleep(100);
    const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.equal(doc.format, 'nq-consortium-ledger-export');
    assert.equal(doc.consortium_id, ring);
    assert.deepEqual(doc.entries, []);
    assert.equal(doc.signature.algo, 'ed25519');

    // A revoked membership: the server's refusal is shown.
    sql(server, `UPDATE consortium_memberships SET revoked_at = '2026-01-01T00:00:00Z' WHERE consortium_memberships = '${ring}'`);
    await click(page, 'Download export');
    await waitText(page, '[role=alert]', 'not a member of that consortium');
    assert.deepEqual(page.errors, []);
    assert.deepEqual(page.foreign, []);
  });
});
