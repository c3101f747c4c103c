// The identity page in the browser: the installation's registration with the
// fake broker (tests/fakebroker), a refused re-registration with the server's
// text, and a re-registration that succeeds.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, axeViolations, backends, click, goto, launch, screenshot, signedInPage, startBroker, waitText } from './harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

for (const backend of backends()) describe(`on ${backend}`, () => {
  let broker;
  let server;
  let browser;
  let page;
  before(async () => {
    broker = await startBroker();
    server = await Server.start(backend, ['--broker-url', broker.url]);
    browser = await launch();
    page = await signedInPage(browser, server);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    broker?.stop();
  });

  test('the page shows the registration and re-registers on request', async () => {
    await goto(page, '/settings/identity/');
    await waitText(page, 'h1', 'Identity');
    await waitText(page, '[data-testid=broker-status]', broker.url);
    // The start-up registration runs in the background: reload until it is in.
    for (let i = 0; i < 100 && !(await page.$eval('main', (m) => m.textContent)).includes('Registered'); i++) {
      await sleep(200);
      await goto(page, '/settings/identity/');
      await waitText(page, 'h1', 'Identity');
    }
    await waitText(page, 'main', 'Registered');
    await screenshot(page, 'identity');
    assert.deepEqual(await axeViolations(page), []);

    await broker.control('override', { path: '/pki/register', status: 409 });
    await click(page, 'Re-register with the broker');
    await waitText(page, '[role=alert]', 'broker bootstrap failed: broker returned status 409 on registration');
    await waitText(page, '[data-testid=last-register-error]', 'broker returned status 409 on registration');
    await waitText(page, 'main', 'Not registered');

    await broker.control('override', { path: '/pki/register', status: 204 });
    await click(page, 'Re-register with the broker');
    await waitText(page, 'main', 'Registered');
    const registrations = (await broker.control('requests')).filter((r) => r.path === '/pki/register');
    assert.equal(registrations.length, 3, JSON.stringify(registrations));
    assert.equal(registrations[0].verified, true);
    assert.deepEqual(page.errors, []);
  });
});
