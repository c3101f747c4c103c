// Where a sign-in lands, and what it sends: the landing page that the server
// names for the user (the dashboard for all but researchers, the bounty board
// for researchers where the marketplace is), and a second-factor code that is
// sent once per attempt.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { ADMIN, Server, addTenant, addUser, backends, click, fill, landed, launch, openPage, signIn, totp, waitText } from './harness.mjs';

const RESEARCHER = { email: 'hunter@example.com', password: ADMIN.password };
const GUARDED = { email: 'guarded@example.com', password: ADMIN.password };

for (const backend of backends()) describe(`sign-in landing on ${backend}`, () => {
  let server;
  let browser;
  before(async () => {
    const sqlite = backend === 'sqlite' ? ['--sqlite-dsn', 'nq.db'] : [];
    server = await Server.start(backend, ['--deployment', 'hosted', '--marketplace', ...sqlite]);
    browser = await launch();
    addUser(server, RESEARCHER, 'researcher', addTenant(server, 'Hunters'));
    addUser(server, GUARDED, 'operator');
    const guarded = await server.client(GUARDED);
    const setup = await guarded('POST', '/profile/mfa/totp/setup/');
    assert.equal(setup.status, 200, JSON.stringify(setup.body));
    GUARDED.secret = setup.body.secret;
    const on = await guarded('POST', '/profile/mfa/totp/verify/', { code: totp(GUARDED.secret) });
    assert.equal(on.status, 200, JSON.stringify(on.body));
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('each user lands where the server says', async () => {
    const cases = [
      [ADMIN, '/dashboard/', 'h1', 'Dashboard'],
      [RESEARCHER, '/bounties/', 'h1', 'Bounties'],
    ];
    for (const [who, path, sel, heading] of cases) {
      const page = await openPage(browser, server);
      await signIn(page, who);
      await landed(page, path);
      await waitText(page, sel, heading);
      assert.deepEqual(page.errors, [], who.email);
    }
  });

  test('a wrong authenticator code is sent once, and the right one lands on the dashboard', async () => {
    const page = await openPage(browser, server);
    const sent = [];
    page.on('request', (r) => r.url().endsWith('/api/v1/login/mfa/') && r.method() === 'POST' && sent.push(r.url()));
    // The browser still holds an earlier session's refresh cookie (its
    // session cookie gone, as when the browser was closed), which would renew
    // a session on any refused request.
    await signIn(page, ADMIN);
    await landed(page, '/dashboard/');
    await page.deleteCookie(...(await page.cookies()).filter((c) => /^session/.test(c.name)));
    await page.evaluate(() => localStorage.clear());
    sent.length = 0;
    await signIn(page, GUARDED);
    await fill(page, 'Authenticator code', '000000');
    await click(page, 'Verify');
    await waitText(page, '[role=alert]', 'invalid');
    assert.equal(sent.length, 1, `the code was sent ${sent.length} times`);
    await fill(page, 'Authenticator code', totp(GUARDED.secret, Date.now() + 30000));
    await click(page, 'Verify');
    await landed(page, '/dashboard/');
  });
});
