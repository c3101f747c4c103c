// Sign-in in the browser: password, authenticator and recovery codes, a
// security key through Chromium's virtual authenticator, sign-up by invitation,
// and the accessibility of each page seen before and around signing in.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ADMIN, Server, axeViolations, backends, choose, click, fill, goto, landed, launch, openPage, screenshot, signIn, totp, waitText,
} from './harness.mjs';

for (const backend of backends()) describe(`on ${backend}`, () => {
  let server;
  let browser;
  let inviteLink;
  before(async () => {
    server = await Server.start(backend);
    browser = await launch();
    // Made before the administrator turns a second factor on (each user has one session at a time).
    const admin = await server.client();
    const inv = await admin('POST', '/org/members/invite/', { email: 'kim@example.com', role_type: 'operator' });
    assert.equal(inv.status, 201, JSON.stringify(inv.body));
    inviteLink = new URL(inv.body.invite_link);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  async function signOut(page) {
    await click(page, 'Sign out');
    await page.waitForFunction(() => location.pathname === '/login/', { timeout: 60000 });
  }

  test('the root page is the sign-in page; a wrong password shows the server refusal', async () => {
    const page = await openPage(browser, server);
    await goto(page, '/');
    await page.waitForFunction(() => location.pathname === '/login/', { timeout: 60000 });
    await screenshot(page, 'sign-in');
    assert.deepEqual(await axeViolations(page), []);
    await fill(page, 'E-mail', ADMIN.email);
    await fill(page, 'Password', 'not-the-password');
    await click(page, 'Sign in');
    await waitText(page, '[role=alert]', 'invalid login');
    assert.deepEqual(page.foreign, [], 'requests to other hosts');
    assert.deepEqual(page.errors, []);
  });

  test('a visitor\'s sign-in page asks nothing bound to fail; an unknown address says so; titles name the page', async () => {
    const page = await openPage(browser, server);
    const failed = [];
    page.on('response', (r) => r.status() >= 400 && failed.push(`${r.status()} ${r.url()}`));
    await goto(page, '/login/');
    await waitText(page, 'h1', 'Sign in');
    await page.waitForFunction(() => document.title === 'Sign in — NQDB', { timeout: 60000 });
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(failed, []);
    await goto(page, '/no/such/page/');
    await waitText(page, '[data-testid=not-found]', 'Page not found');
    await waitText(page, '[data-testid=not-found]', '/no/such/page/');
    assert.equal(await page.title(), 'Page not found — NQDB');
    assert.equal(await page.evaluate(() => location.pathname), '/no/such/page/');
    assert.deepEqual(await axeViolations(page), []);
  });

  test('password sign-in lands on the graph; a lost session is renewed; sign-out ends the session', async () => {
    const page = await openPage(browser, server);
    await signIn(page);
    await landed(page);
    // Without its session cookie the page renews the session with the refresh
    // cookie (a request of the page may do so at once, so the renewal is told
    // by a session value the page did not have before).
    const before = new Set((await page.cookies()).filter((c) => c.name.startsWith('sessionid')).map((c) => c.value));
    assert.ok(before.size > 0);
    for (const name of ['sessionid', `sessionid_${server.port}`]) await page.deleteCookie({ name, url: server.origin });
    await goto(page, '/settings/security/');
    await waitText(page, 'h1', 'Security');
    assert.ok((await page.cookies()).some((c) => c.name.startsWith('sessionid') && !before.has(c.value)), 'a new session cookie');
    await signOut(page);
    // The session is gone: a page behind sign-in sends the visitor back.
    await goto(page, '/settings/security/');
    await page.waitForFunction(() => location.pathname === '/login/', { timeout: 60000 });
    assert.deepEqual(page.foreign, []);
  });

  test('an authenticator app is set up on the security page and then asked for at sign-in', async () => {
    const page = await openPage(browser, server);
    await signIn(page);
    await landed(page);
    await goto(page, '/settings/security/');
    await click(page, 'Set up authenticator');
    const secretEl = await page.waitForSelector('[data-testid=totp-secret]');
    const secret = await secretEl.evaluate((e) => e.textContent.trim());
    await screenshot(page, 'security-totp-setup');
    assert.deepEqual(await axeViolations(page), []);
    await fill(page, 'Code from the app', totp(secret));
    await click(page, 'Turn on');
    await waitText(page, '[role=status]', 'TOTP enabled');
    const codes = await page.$$eval('[data-testid=recovery-codes] code', (els) => els.map((e) => e.textContent));
    assert.equal(codes.length, 10);
    await signOut(page);

    // A wrong code is refused with the server's text; the right one signs in.
    await fill(page, 'E-mail', ADMIN.email);
    await fill(page, 'Password', ADMIN.password);
    await click(page, 'Sign in');
    await fill(page, 'Authenticator code', '000000' === totp(secret) ? '111111' : '000000');
    await click(page, 'Verify');
    await waitText(page, '[role=alert]', 'invalid MFA code');
    await screenshot(page, 'sign-in-second-step');
    assert.deepEqual(await axeViolations(page), []);
    // Turning the app on spent the current time step's code; the next step's
    // code is good once.
    await fill(page, 'Authenticator code', totp(secret, Date.now() + 30_000));
    await click(page, 'Verify');
    await landed(page);
    await signOut(page);

    // A recovery code works once in place of the app's code.
    await fill(page, 'E-mail', ADMIN.email);
    await fill(page, 'Password', ADMIN.password);
    await click(page, 'Sign in');
    await choose(page, 'Use recovery code');
    await fill(page, 'Recovery code', codes[0]);
    await click(page, 'Verify');
    await landed(page);
    assert.deepEqual(page.foreign, []);
    assert.deepEqual(page.errors, []);
  });

  test('an invited person signs up, registers a security key and signs in with it', async () => {
    const page = await openPage(browser, server);
    await goto(page, inviteLink.pathname + inviteLink.search);
    await waitText(page, 'p', 'Invitation for kim@example.com');
    await screenshot(page, 'invite-sign-up');
    assert.deepEqual(await axeViolations(page), []);
    const kim = { email: 'kim@example.com', password: 'Kim-Strong-Pass-7' };
    await fill(page, 'Password', kim.password);
    await click(page, 'Create account');
    await waitText(page, '[role=status]', 'Your account is ready');

    const cdp = await page.createCDPSession();
    await cdp.send('WebAuthn.enable');
    await cdp.send('WebAuthn.addVirtualAuthenticator', {
      options: { protocol: 'ctap2', transport: 'usb', hasResidentKey: true, hasUserVerification: true,
        isUserVerified: true, automaticPresenceSimulation: true },
    });
    await signIn(page, kim);
    await landed(page);
    await goto(page, '/settings/security/');
    await fill(page, 'Key name', 'Test key');
    // The browser lets only the page in front use a security key.
    await page.bringToFront();
    await click(page, 'Register security key');
    await waitText(page, '[role=status]', 'Security key "Test key" registered');
    await waitText(page, '[data-testid=credentials]', 'Test key');
    await screenshot(page, 'security-keys');
    await signOut(page);

    await signIn(page, kim);
    await page.bringToFront();
    await click(page, 'Sign in with security key');
    await landed(page);
    assert.deepEqual(page.foreign, []);
    assert.deepEqual(page.errors, []);
  });

  test('forgotten and reset password pages answer with the server texts', async () => {
    const page = await openPage(browser, server);
    await goto(page, '/forgot-password/');
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, 'forgot-password');
    await fill(page, 'E-mail', 'nobody@example.com');
    await click(page, 'Send reset link');
    await waitText(page, '[role=status]', 'if an account with that email exists, a reset link has been sent');
    await goto(page, '/reset-password/?token=' + 'ab'.repeat(32));
    await page.waitForSelector('[role=alert]');
    await screenshot(page, 'reset-password');
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(page.foreign, []);
  });
});
