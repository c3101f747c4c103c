// Tenant plug-ins in the browser: the page lists the built-ins with their
// sources; a Lua plug-in is tested and created from the editor, its secret
// set and cleared, its switch turned off; a WebAssembly module is uploaded;
// a reserved name is refused with the server's text; and a plug-in is
// deleted after the confirmation.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Server, axeViolations, backends, choose, click, fill, goto, launch, noDialog, screenshot, signedInPage, waitText } from './harness.mjs';

const fixtures = path.join(path.dirname(process.env.NQDB_BINARY || 'build/src/cmd/nqdb'), '../../tests/plugin/wasm');

for (const backend of backends()) describe(`on ${backend}`, () => {
  let server;
  let browser;
  let page;
  before(async () => {
    server = await Server.start(backend, ['--test']);
    browser = await launch();
    page = await signedInPage(browser, server);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  const plugin = async (name) => {
    const call = await server.client();
    const list = await call('GET', '/plugins/');
    return list.body.plugins.find((p) => p.name === name);
  };
  const until = async (ok) => {
    for (let i = 0; i < 200 && !(await ok()); i++) await new Promise((r) => setTimeout(r, 100));
    assert.ok(await ok());
  };

  test('plug-ins: built-ins, a Lua plug-in with its test and secret, a module, refusals and deletion', async () => {
    await goto(page, '/settings/plugins/');
    await waitText(page, 'h1', 'Plug-ins');
    await waitText(page, '[data-testid=bundled]', 'mitre-attack');
    // A built-in's source opens under its name (its control also lists what it needs).
    await page.evaluate(() => [...document.querySelectorAll('[data-testid=bundled] button')].find((b) => b.textContent.startsWith('virustotal')).click());
    await waitText(page, '[data-testid=bundled]', 'function enrich');
    assert.deepEqual(await axeViolations(page), []);

    // A new Lua plug-in from the starter script: tested, then created.
    await click(page, 'New plug-in');
    await fill(page, 'Name', 'mine');
    await fill(page, 'Test value', '192.0.2.9');
    await click(page, 'Run test');
    await waitText(page, '[data-testid=test-result]', 'Test passed');
    await waitText(page, '[data-testid=test-result]', 'looked at 192.0.2.9');
    await screenshot(page, 'plugins-editor');
    assert.deepEqual(await axeViolations(page), []);
    await click(page, 'Create plug-in');
    await waitText(page, '[data-testid=plugins]', 'mine');
    assert.equal((await plugin('mine')).lang, 'lua');

    // The secret: set, shown only as configured, then cleared.
    await click(page, 'Edit mine');
    await fill(page, 'Secret', 's3cret');
    await click(page, 'Save changes');
    await waitText(page, '[data-testid=plugins]', 'configured');
    assert.equal((await plugin('mine')).secret_configured, true);
    assert.ok(!(await page.content()).includes('s3cret'));
    await click(page, 'Edit mine');
    await click(page, 'Clear secret');
    await waitText(page, '[data-testid=plugins]', 'not set');
    assert.equal((await plugin('mine')).secret_configured, false);

    // The switch.
    const sw = await page.waitForSelector('input[aria-label="mine enabled"]', { timeout: 60000 });
    await sw.evaluate((e) => e.click());
    await until(async () => (await plugin('mine')).enabled === false);

    // A reserved name is refused with the server's text.
    await click(page, 'New plug-in');
    await fill(page, 'Name', 'VirusTotal');
    await click(page, 'Create plug-in');
    await waitText(page, '[role=alert]', 'name "virustotal" is reserved by a built-in or bundled source — choose another');

    // A WebAssembly module uploaded.
    await fill(page, 'Name', 'cmod');
    await choose(page, 'WebAssembly module');
    const input = await page.waitForSelector('input[type=file]', { timeout: 60000 });
    await input.uploadFile(path.join(fixtures, 'enrich_c.wasm'));
    await waitText(page, '[data-testid=plugin-editor]', 'enrich_c.wasm');
    await click(page, 'Run test');
    await waitText(page, '[data-testid=test-result]', 'Test passed');
    await click(page, 'Create plug-in');
    await waitText(page, '[data-testid=plugins]', 'wasm · ');
    const mod = await plugin('cmod');
    assert.equal(mod.lang, 'wasm');
    assert.equal(mod.module_sha256.length, 64);
    await screenshot(page, 'plugins-list');
    assert.deepEqual(await axeViolations(page), []);

    // Deleted after the confirmation.
    await click(page, 'Delete cmod');
    await click(page, 'Delete', 'button');
    await noDialog(page);
    await until(async () => !(await plugin('cmod')));
    assert.deepEqual(page.errors, []);
  });
});
