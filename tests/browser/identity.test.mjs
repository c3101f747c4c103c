// The identity page in the browser: the installation's registration with the
// fake broker (tests/fakebroker), a refused re-registration with the server's
// text, and a re-registration that succeeds; the keys and their history, a
// rotation the broker verifies, the sealed backup and revocation requests.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, axeViolations, backends, click, fill, goto, launch, screenshot, signedInPage, waitText } from './harness.mjs';
import { startBroker } from './fakebroker.mjs';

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

  test('the keys, a rotation, the sealed backup and revocation requests', async () => {
    await goto(page, '/settings/identity/');
    await waitText(page, '[data-testid=key-history]', 'signing');
    const rows = () => page.$$eval('[data-testid=key-history] tbody tr', (r) => r.length);
    assert.equal(await rows(), 2);

    await click(page, 'Rotate the signing key');
    await waitText(page, '[data-testid=rotated]', 'The signing key was rotated at');
    await waitText(page, '[data-testid=rotated]', 'identity.pem.revoked-');
    for (let i = 0; i < 100 && (await rows()) !== 3; i++) await sleep(100);
    assert.equal(await rows(), 3, 'the retired key and its successor');
    const rotations = await broker.control('rotations');
    assert.equal(rotations.length, 1, 'the broker verified the statement');

    await page.type('input[type=password]', 'elevenchars');
    await click(page, 'Download sealed backup');
    await waitText(page, '[role=alert]', 'passphrase must be at least 12 characters');
    await page.type('input[type=password]', ' and more');
    await click(page, 'Download sealed backup');
    await waitText(page, '[data-testid=backup-saved]', 'The sealed backup was downloaded.');
    assert.equal(await page.$eval('input[type=password]', (i) => i.value), '', 'the passphrase is not kept');

    await click(page, 'File revocation request');
    await waitText(page, '[role=alert]', 'reason is required');
    await fill(page, 'Reason', 'laptop lost on a train');
    await click(page, 'File revocation request');
    await waitText(page, '[data-testid=revocation-filed]', 'Tell the broker operator of it.');
    await waitText(page, '[data-testid=revocation-requests]', 'laptop lost on a train');
    await waitText(page, '[data-testid=revocation-requests]', 'pending');
    await screenshot(page, 'identity-keys');
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(page.errors, []);
  });
});
