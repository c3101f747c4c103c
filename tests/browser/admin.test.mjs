// The administration pages in the browser, on each database: the overview
// with its four 90-day charts, the organisations and the version; the users
// with their second-factor badges, created, disabled, enabled, reset and
// deleted after a confirmation; the organisations' publishing switch; the
// configuration, security-event and log-level pages; and a member, who has no
// link to them, shown the server's refusal at their address. The server holds
// the fixture data set, and its platform administrator signs in.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ADMIN, FIXTURES, Server, axeViolations, backends, click, fill, fixtureUser, goto, launch, navigate, noDialog, openPage, screenshot, signIn,
  signedInPage, sql, waitText,
} from './harness.mjs';

const MEMBER = { email: 'member@example.com', password: ADMIN.password };
const PLATFORM_ADMIN = fixtureUser('admin');

for (const backend of backends()) describe(`administration on ${backend}`, () => {
  let server;
  let browser;
  let page;
  before(async () => {
    server = await Server.start(backend, ['--test', ...FIXTURES]);
    browser = await launch();
    page = await signedInPage(browser, server, PLATFORM_ADMIN);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  // A row's button, once the page has settled (no change under way, the
  // list not being read again).
  const action = async (name) => {
    await page.waitForSelector('[data-testid=users-page][data-busy=false]', { timeout: 60000 });
    await click(page, name, 'button');
  };
  const row = (email) =>
    page.$$eval('[data-testid=users] tbody tr', (rows, e) => rows.map((r) => r.innerText).find((t) => t.includes(e)) ?? '', email);

  test('the overview shows four 90-day charts, the organisations and the version', async () => {
    await navigate(page, 'Administration');
    await waitText(page, 'h1', 'Administration');
    for (const chart of ['chart-signups', 'chart-bounties', 'chart-submissions', 'chart-revenue']) {
      await page.waitForSelector(`[data-testid=${chart}]`, { timeout: 60000 });
      const n = Number(await page.$eval(`[data-testid=${chart}]`, (e) => e.dataset.points));
      assert.ok(n >= 90 && n <= 92, `${chart}: ${n} points`);
    }
    await waitText(page, '[data-testid=version]', 'Server version v');
    await waitText(page, '[data-testid=orgs]', 'operator-test-2');
    // The seven fixture users and the first administrator of the start.
    await waitText(page, '[data-testid=fig-users-value]', '8');
    await waitText(page, '[data-testid=fig-bounties]', '$390');
    await waitText(page, '[data-testid=fig-submissions]', '60.0 % approved');
    await screenshot(page, 'admin-overview');
    assert.deepEqual(await axeViolations(page), []);
  });

  test('users are created, disabled, enabled, reset and deleted after a confirmation', async () => {
    await goto(page, '/admin/users/');
    await waitText(page, '[data-testid=users]', ADMIN.email);
    await waitText(page, '[data-testid=users]', PLATFORM_ADMIN.email);
    await click(page, 'New user', 'button');
    await fill(page, 'E-mail', MEMBER.email);
    await fill(page, 'User name', 'member');
    await page.type('input[type=password]', MEMBER.password);
    await click(page, 'Save', 'button');
    await noDialog(page);
    await waitText(page, '[data-testid=users]', MEMBER.email);
    assert.match(await row(MEMBER.email), /researcher/i);
    assert.match(await row(MEMBER.email), /enabled/i);
    await waitText(page, `[data-testid="mfa-${MEMBER.email}"]`, 'none');
    assert.match(await row(ADMIN.email), /none/i, 'the administrator has no second factor either');

    await action(`Disable ${MEMBER.email}`);
    await page.waitForFunction(
      (e) => [...document.querySelectorAll('[data-testid=users] tbody tr')].some((r) => r.innerText.includes(e) && r.innerText.toLowerCase().includes('disabled')),
      { timeout: 60000 },
      MEMBER.email,
    );
    await action(`Enable ${MEMBER.email}`);
    await page.waitForFunction(
      (e) => [...document.querySelectorAll('[data-testid=users] tbody tr')].some((r) => r.innerText.includes(e) && !r.innerText.toLowerCase().includes('disabled')),
      { timeout: 60000 },
      MEMBER.email,
    );
    await action(`Reset MFA of ${MEMBER.email}`);
    await waitText(page, '[data-testid=notice]', 'MFA reset for user');
    // No mail sender here: the server's answer is shown.
    await action(`Reset password of ${MEMBER.email}`);
    await waitText(page, '[data-testid=error]', 'email sender not configured');
    await screenshot(page, 'admin-users');
    assert.deepEqual(await axeViolations(page), []);

    // A member reaches no administration page.
    const other = await openPage(browser, server);
    await signIn(other, MEMBER);
    await other.waitForFunction(() => location.pathname === '/graph/', { timeout: 60000 });
    assert.equal(await other.$('a[href="/admin/"]'), null, 'no link for a member');
    await goto(other, '/admin/users/');
    await waitText(other, '[data-testid=error]', 'org admin role required');
    page = await signedInPage(browser, server, PLATFORM_ADMIN);

    await goto(page, '/admin/users/');
    await waitText(page, '[data-testid=users]', MEMBER.email);
    await action(`Delete ${MEMBER.email}`);
    await waitText(page, '[role=dialog]', 'cannot be undone');
    await click(page, 'Delete', 'button');
    await noDialog(page);
    await page.waitForFunction(
      () => [...document.querySelectorAll('[data-testid=users] tbody tr')].some((r) => r.innerText.includes('@deleted.invalid')),
      { timeout: 60000 },
    );
    assert.equal(await row(MEMBER.email), '');
  });

  test('the publishing switch, the configuration, the security events and the log level', async () => {
    await goto(page, '/admin/organisations/');
    await waitText(page, '[data-testid=organisations]', 'nqx-bounty');
    await click(page, 'Allow publishing for nqx-bounty', 'button');
    await waitText(page, '[data-testid="publishing-nqx-bounty"]', 'allowed');
    const tenant = sql(server, "SELECT ferv_publishing_enabled FROM tenants WHERE name = 'nqx-bounty'").trim();
    assert.ok(tenant === '1' || tenant === 't', tenant);
    await click(page, 'Stop publishing for nqx-bounty', 'button');
    await waitText(page, '[data-testid="publishing-nqx-bounty"]', 'stopped');
    assert.deepEqual(await axeViolations(page), []);

    await goto(page, '/admin/config/');
    await waitText(page, '[data-testid=config]', 'platform_fee_pct');
    await goto(page, '/admin/security-events/');
    await waitText(page, '[data-testid=security-events]', 'admin_action');
    await goto(page, '/admin/log-level/');
    await waitText(page, '[data-testid=log-level]', 'Current level');
    assert.deepEqual(await axeViolations(page), []);
  });
});
