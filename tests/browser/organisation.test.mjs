// The organisation page in the browser, against the real routes: an
// administrator invites a member who signs up in a browser of their own, then
// changes the member's role and removes them; revokes a pending invitation;
// uploads a logo seen first as a
// preview and then from the server; reads the security log. A member is not
// offered member administration, and the log's own address shows the
// server's refusal.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Server, axeViolations, backends, click, fill, goto, launch, noDialog, scratchDir, screenshot, signedInPage, sql, waitText } from './harness.mjs';

// A 4 × 4 PNG.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGMwTpsJRwzEcQDrIxMhwmPP/AAAAABJRU5ErkJggg==';

// The members as the page's own session reads them (a second sign-in would end
// that session).
const members = (page) => page.evaluate(async () => (await fetch('/api/v1/org/members/')).json());

const memberRow = (page, email) =>
  page.$$eval('[data-testid=members] tbody tr', (rows, e) => rows.some((r) => r.textContent.includes(e)), email);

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

  test('invite, sign up in a second browser, change the role, remove', async () => {
    const page = await signedInPage(browser, server);
    await goto(page, '/settings/organisation/');
    await waitText(page, '[data-testid=members]', 'ops@example.com');
    assert.deepEqual(await axeViolations(page), []);

    const email = 'newcomer@example.com';
    await fill(page, 'E-mail of the invitee', email);
    await click(page, 'Invite', 'button');
    await waitText(page, '[data-testid=invite-link]', '/invite/?token=');
    const link = await page.$eval('[data-testid=invite-link] code', (c) => c.textContent);
    assert.match(link, /\/invite\/\?token=[0-9a-f]{64}$/);

    // The invitee's own browser: no session of the administrator's.
    const other = await browser.createBrowserContext();
    const invitee = await other.newPage();
    await invitee.goto(server.origin + new URL(link).pathname + new URL(link).search, { waitUntil: 'networkidle0' });
    await waitText(invitee, 'body', `Invitation for ${email}`);
    await fill(invitee, 'Password', 'Newcomer-Horse-9');
    await click(invitee, 'Create account', 'button');
    await waitText(invitee, '[role=status]', 'Your account is ready.');
    await other.close();

    await goto(page, '/settings/organisation/');
    await waitText(page, '[data-testid=members]', email);
    await page.select(`select[aria-label="Role of ${email}"]`, 'researcher|');
    let role = '';
    for (let i = 0; i < 100 && role !== 'researcher'; i++) {
      role = (await members(page)).find((m) => m.email === email)?.role_type ?? '';
      if (role !== 'researcher') await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(role, 'researcher');

    // A group with the newcomer in it, then deleted (asked first).
    await fill(page, 'Group name', 'Night shift');
    await click(page, 'Create group', 'button');
    await waitText(page, '[data-testid=groups]', 'Night shift');
    await page.select('select[aria-label="Member to add to Night shift"]', (await members(page)).find((m) => m.email === email).id);
    await click(page, 'Add', 'button');
    await page.waitForFunction(
      () => [...document.querySelectorAll('[data-testid=groups] tbody tr')].some((r) => r.cells[0].textContent === 'Night shift' && r.cells[2].textContent === '1'),
      { timeout: 60000 },
    );
    // Every control of a member's row and of a group's row.
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, 'organisation-members');
    await click(page, 'Delete the group Night shift', 'button');
    await (await page.waitForSelector('[role=dialog] ::-p-aria([name="Delete"][role="button"])')).click();
    await noDialog(page);
    await waitText(page, 'main', 'No groups yet: create one below.');

    // Removal asks first; cancelling keeps the member.
    await click(page, `Remove ${email}`, 'button');
    await waitText(page, '[role=dialog]', `Remove ${email}?`);
    await click(page, 'Cancel', 'button');
    await noDialog(page);
    assert.equal(await memberRow(page, email), true);
    await click(page, `Remove ${email}`, 'button');
    await (await page.waitForSelector('[role=dialog] ::-p-aria([name="Remove"][role="button"])')).click();
    await noDialog(page);
    // A removed member stays listed, disabled, and is not offered removal again.
    await waitText(page, '[data-testid=members]', `${email} · removed`);
    assert.equal(await page.$(`::-p-aria([name="Remove ${email}"][role="button"])`), null);
    assert.equal((await members(page)).find((m) => m.email === email)?.enabled, false);
    assert.deepEqual(page.errors, []);
  });

  test('a pending invitation is listed and revoked, asked first; its link then leads nowhere', async () => {
    const page = await signedInPage(browser, server);
    await goto(page, '/settings/organisation/');
    const email = 'late@example.com';
    await fill(page, 'E-mail of the invitee', email);
    await click(page, 'Invite', 'button');
    await waitText(page, '[data-testid=invite-link]', '/invite/?token=');
    const link = await page.$eval('[data-testid=invite-link] code', (c) => c.textContent);
    await waitText(page, '[data-testid=invitation-table]', email);
    assert.deepEqual(await axeViolations(page), []);
    await click(page, `Revoke the invitation of ${email}`, 'button');
    await waitText(page, '[role=dialog]', `Revoke the invitation of ${email}?`);
    await (await page.waitForSelector('[role=dialog] ::-p-aria([name="Revoke"][role="button"])')).click();
    await noDialog(page);
    await page.waitForFunction((e) => !document.querySelector('[data-testid=invitation-table]')?.textContent.includes(e), { timeout: 60000 }, email);

    const other = await browser.createBrowserContext();
    const invitee = await other.newPage();
    await invitee.goto(server.origin + new URL(link).pathname + new URL(link).search, { waitUntil: 'networkidle0' });
    await waitText(invitee, 'body', 'invite not found or expired');
    await other.close();
    assert.deepEqual(page.errors, []);
  });

  test('the member table pages through the server', async () => {
    // 60 more members, copies of the administrator's row under new names.
    const columns = (server.db
      ? sql(server, "SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM information_schema.columns WHERE table_name = 'users'")
      : sql(server, "SELECT group_concat(name, ',') FROM pragma_table_info('users')")
    ).trim().split(',');
    const values = (i) =>
      columns
        .map((c) => {
          const n = String(i).padStart(2, '0');
          if (c === 'id') return `'00000000-0000-4000-8000-0000000001${n}'`;
          if (c === 'email' || c === 'username') return `'paged${n}@example.com'`;
          if (c === 'session_id' || c === 'recovery_codes') return 'NULL';
          return c;
        })
        .join(',');
    for (let i = 0; i < 60; i++) {
      sql(server, `INSERT INTO users (${columns.join(',')}) SELECT ${values(i)} FROM users WHERE email = 'ops@example.com'`);
    }
    const page = await signedInPage(browser, server);
    await goto(page, '/settings/organisation/');
    await waitText(page, '[data-testid=members]', '@example.com');
    const rows = () => page.$$eval('[data-testid=members] tbody tr', (r) => r.length);
    assert.equal(await rows(), 50, 'one page of the server');
    const pager = await page.waitForSelector('[aria-label="Pages of the members"]');
    await (await pager.waitForSelector('::-p-text(2)')).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=members] tbody tr').length < 50, { timeout: 60000 });
    const total = Number(sql(server, 'SELECT count(*) FROM users').trim());
    assert.equal(await rows(), total - 50);
    assert.deepEqual(page.errors, []);
    // The tests after this one read the first page as it was.
    sql(server, "DELETE FROM users WHERE email LIKE 'paged%'");
  });

  test('a logo is previewed, uploaded and shown from the server', async () => {
    const page = await signedInPage(browser, server);
    await goto(page, '/settings/organisation/?tab=settings');
    await waitText(page, 'main', 'No logo yet');
    const file = path.join(scratchDir('nq-logo-'), 'logo.png');
    fs.writeFileSync(file, Buffer.from(PNG, 'base64'));
    const input = await page.waitForSelector('input[type=file]');
    await input.uploadFile(file);
    await page.waitForSelector('img[alt="Preview of the chosen logo"][src^="data:image/png"]');
    assert.deepEqual(await axeViolations(page), []);
    await click(page, 'Upload logo', 'button');
    await waitText(page, '[data-testid=logo-note]', 'Saved: image/png');
    const img = await page.waitForSelector('img[alt="The organisation logo"]');
    assert.match(await img.evaluate((i) => i.getAttribute('src')), /^\/uploads\/orgs\/[0-9a-f-]+\/logo\.png$/);
    await page.waitForFunction(() => document.querySelector('img[alt="The organisation logo"]')?.naturalWidth > 0, { timeout: 60000 });
    await screenshot(page, 'organisation-settings');
    assert.deepEqual(page.foreign, []);
    assert.deepEqual(page.errors, []);
  });

  test('the security log is read from the server, filtered', async () => {
    const page = await signedInPage(browser, server);
    await goto(page, '/settings/organisation/?tab=security-log');
    await waitText(page, '[data-testid=security-log]', 'login_success');
    assert.deepEqual(await axeViolations(page), []);
    await page.select('select:not([aria-label])', 'critical');
    await waitText(page, 'main', 'No event matches these filters.');
    await screenshot(page, 'organisation-security-log');
    assert.deepEqual(page.errors, []);
  });

  test('a member is not offered member administration; the log refuses by its address', async () => {
    const member = { email: 'member@example.com', password: 'Member-Horse-9' };
    await server.addMember(member);

    const page = await signedInPage(browser, server, member);
    await goto(page, '/settings/organisation/');
    await waitText(page, '[data-testid=members]', 'ops@example.com');
    const offered = await page.evaluate(() => ({
      selects: document.querySelectorAll('[data-testid=members] select').length,
      buttons: [...document.querySelectorAll('main button')].map((b) => b.textContent),
      tabs: [...document.querySelectorAll('[role=tab]')].map((t) => t.textContent),
    }));
    assert.equal(offered.selects, 0);
    for (const b of ['Invite', 'Remove', 'Reset password', 'Create group']) assert.equal(offered.buttons.includes(b), false, b);
    assert.deepEqual(offered.tabs, ['Members', 'Settings', 'TLP:WHITE feed', 'TAXII server']);
    assert.deepEqual(await axeViolations(page), []);

    await goto(page, '/settings/organisation/?tab=security-log');
    await waitText(page, '[role=alert]', 'org_admin role required');
    await screenshot(page, 'organisation-member-refused');
    assert.deepEqual(page.errors, []);
  });
});
