// Discovery, visibility, requests to join and activity on the consortium
// pages against the real routes, on each database: the owner opens a
// consortium to requests on its page, it is listed among the public
// consortia as the owner's, and the activity feed shows its founding.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, backends, click, goto, launch, signedInPage, waitText } from './harness.mjs';

// One statement on the server's database (SQLite's file in its directory, or
// its PostgreSQL database).
function sql(server, statement) {
  if (server.db) {
    return execFileSync('psql', ['-h', '127.0.0.1', '-p', process.env.NQ_TEST_PG_PORT, '-U', 'nqtest', '-d', server.db, '-At', '-c', statement], { encoding: 'utf8' }).trim();
  }
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', path.join(server.dir, 'nq.db'), statement], { encoding: 'utf8' }).trim();
}

for (const backend of backends()) describe(`consortium discovery pages on ${backend}`, () => {
  let server;
  let browser;
  let call;
  before(async () => {
    server = await Server.start(backend, ['--broker-url', '']);
    browser = await launch();
    call = await server.client();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('an owner opens a consortium to requests, it is listed as its own, and the feed shows its founding', async () => {
    const me = await call('GET', '/profile/');
    assert.equal(me.status, 200, JSON.stringify(me.body));
    // The administrator as a platform administrator: the public kinds are theirs.
    const uid = me.body.id;
    sql(server, `UPDATE users SET role_type = 'admin' WHERE id = '${uid}'`);
    sql(server, "INSERT INTO role_assignments (id, created_at, updated_at, tlp, archived, scope_type, scope_id, permission, " +
      `role_assignment_user) VALUES ('00000000-0000-4000-8000-0000000000e1', '2026-01-01T00:00:00Z', ` +
      `'2026-01-01T00:00:00Z', 'white', false, 'tenant', '${me.body.edges.tenant.id}', 'rwa', '${uid}')`);
    const made = await call('POST', '/consortium/', { name: 'Open Ring' });
    assert.equal(made.status, 201, JSON.stringify(made.body));
    const id = made.body.id;
    const page = await signedInPage(browser, server);
    await goto(page, `/consortium/${id}/`);
    await waitText(page, 'h1', 'Open Ring');
    await waitText(page, 'main', 'No request to join is waiting.');
    await waitText(page, '[data-testid=activity-table]', 'Member joined');

    // Public, with requests: the page's control, stored as the server answers.
    await page.waitForSelector('[data-testid=visibility-control] label', { timeout: 60000 });
    await page.evaluate(() =>
      [...document.querySelectorAll('[data-testid=visibility-control] label')].find((l) => l.textContent === 'Public').click());
    await page.waitForFunction(() => document.querySelector('[data-testid=visibility-control] button:not([disabled])'), { timeout: 60000 });
    await click(page, 'Save visibility');
    // Saved: the button is disabled again because the consortium read back
    // holds the choice (while the save runs it is disabled as well, loading).
    await page.waitForFunction(() => {
      const b = document.querySelector('[data-testid=visibility-control] button');
      return b && b.disabled && !b.hasAttribute('data-loading');
    }, { timeout: 60000 });
    const stored = await call('GET', `/consortium/${id}/`);
    assert.equal(stored.body.visibility, 'public', JSON.stringify(stored.body));

    await goto(page, '/consortium/');
    await waitText(page, '[data-testid=discover-table]', 'Open Ring');
    const row = await page.$$eval('[data-testid=discover-table] tbody tr', (r) =>
      r.map((x) => [...x.cells].map((c) => c.textContent)).find((cells) => cells[0].startsWith('Open Ring')));
    assert.ok(row && row.includes('member') && row.includes('1'), JSON.stringify(row));

    const listed = await call('GET', `/consortium/${id}/join-requests/`);
    assert.deepEqual(listed.body, []);
    assert.deepEqual(page.errors, []);
    assert.deepEqual(page.foreign, []);
  });
});
