// A node's samples in the browser, against the real routes and the fake sample
// repositories (tests/fakesamples/fakesamples.py): the panel with storage off,
// the organisation's storage switch, an upload with its progress, a pull from
// MalwareBazaar and a refused one with the server's text, the archive link
// and the download it gives, deletion after the confirmation; a member who may
// not submit samples sees the list without the writes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Server, axeViolations, backends, click, goto, launch, screenshot, signedInPage, waitText } from './harness.mjs';
import { startScriptServer } from './fakebroker.mjs';
import { fileURLToPath } from 'node:url';

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'fakesamples', 'fakesamples.py');
const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');
const MEMBER = { email: 'analyst@example.com', password: 'Correct-Horse-9' };

for (const backend of backends()) describe(`on ${backend}`, () => {
  let fake;
  let server;
  let browser;
  let page;
  let api;
  before(async () => {
    fake = await startScriptServer(script, 'fake sample repositories');
    server = await Server.start(backend, [`--malwarebazaar-url=${fake.url}/mb`, `--triage-url=${fake.url}/triage`]);
    browser = await launch();
    page = await signedInPage(browser, server);
    api = await server.client();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    fake?.stop();
  });

  const node = async (value) => {
    const r = await api('POST', '/graph/nodes', { type_name: 'hbi', properties: { value, hash_type: 'sha256' } });
    assert.equal(r.status, 201, JSON.stringify(r.body));
    return r.body.id;
  };

  test('storage switched on, then a sample uploaded, pulled, downloaded and deleted', async () => {
    const upload = Buffer.from('MZ browser sample bytes '.repeat(40000));
    const pulled = Buffer.from('bytes the repository holds');
    const id = await node(sha256(upload));

    await goto(page, `/graph/nodes/${id}/`);
    await waitText(page, '[data-testid=samples-panel]', 'Sample storage is off for this organisation');
    assert.equal(await page.$(`#sample-file-${id}`), null);

    await goto(page, '/settings/organisation/?tab=settings');
    const toggle = await page.waitForSelector('::-p-aria(Store malware samples attached to graph nodes)');
    await toggle.evaluate((e) => e.click());  // the switch's input is drawn over, not itself visible
    for (let i = 0; i < 100 && !(await api('GET', '/samples/storage/')).body.enabled; i++) await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual((await api('GET', '/samples/storage/')).body, { enabled: true });

    await goto(page, `/graph/nodes/${id}/`);
    await waitText(page, '[data-testid=samples-panel]', 'No samples stored for this node.');
    assert.deepEqual(await axeViolations(page), []);
    const file = path.join(server.dir, 'dropper.exe');
    fs.writeFileSync(file, upload);
    await (await page.waitForSelector(`#sample-file-${id}`)).uploadFile(file);
    await click(page, 'Upload', 'button');
    await page.waitForSelector('[data-testid=sample-upload-progress]');
    await waitText(page, '[data-testid=samples]', 'dropper.exe');
    await waitText(page, '[data-testid=samples-panel]', 'Stored.');
    await waitText(page, '[data-testid=samples]', sha256(upload));

    // The server's own archive of these bytes is what MalwareBazaar answers for
    // a second file's hash: stored as its entry named.
    const listed = await api('GET', `/graph/nodes/${id}/samples/`);
    const sample = listed.body.samples[0];
    const href = await page.$eval('[data-testid=samples] a', (a) => a.getAttribute('href'));
    assert.equal(href, `/api/v1/samples/${sample.id}/download/`);
    const got = await page.evaluate(async (h) => {
      const r = await fetch(h);
      return { status: r.status, type: r.headers.get('content-type'), password: r.headers.get('x-sample-zip-password'), size: (await r.arrayBuffer()).byteLength };
    }, href);
    assert.equal(got.status, 200);
    assert.equal(got.type, 'application/zip');
    assert.equal(got.password, 'quarbilo');
    assert.ok(got.size > 0);
    await waitText(page, '[data-testid=samples-panel]', 'the password quarbilo');

    const seeded = await api('POST', `/graph/nodes/${id}/samples/`, { filename: 'from-bazaar.bin', data_base64: pulled.toString('base64') });
    assert.equal(seeded.status, 201);
    const archive = await fetch(`${server.origin}/api/v1/samples/${seeded.body.id}/download/`, {
      headers: { Cookie: (await page.cookies()).map((c) => `${c.name}=${c.value}`).join('; ') },
    });
    const zipPath = path.join(server.dir, 'bazaar.zip');
    fs.writeFileSync(zipPath, Buffer.from(await archive.arrayBuffer()));
    assert.equal((await api('DELETE', `/samples/${seeded.body.id}/`)).status, 200);
    assert.equal((await api('PUT', '/feeds/config/', { malwarebazaar_api_key: 'mb-browser-key' })).status, 200);
    await fake.control('key', { service: 'mb', key: 'mb-browser-key' });
    const other = await node(sha256(pulled));
    await fake.control('sample', { service: 'mb', hash: sha256(pulled), path: zipPath });

    await goto(page, `/graph/nodes/${other}/`);
    await waitText(page, '[data-testid=samples-panel]', 'No samples stored for this node.');
    await click(page, 'Pull sample', 'button');
    await waitText(page, '[data-testid=samples]', 'from-bazaar.bin');
    await waitText(page, '[data-testid=samples]', 'malwarebazaar');

    // A hash the repository does not hold: its refusal, as the server words it.
    const missing = await node('f'.repeat(64));
    await goto(page, `/graph/nodes/${missing}/`);
    await waitText(page, '[data-testid=samples-panel]', 'No samples stored for this node.');
    await click(page, 'Pull sample', 'button');
    await waitText(page, '[role=alert]', 'MalwareBazaar: file_not_found');

    // Deleting asks first.
    await goto(page, `/graph/nodes/${other}/`);
    await waitText(page, '[data-testid=samples]', 'from-bazaar.bin');
    await click(page, 'Delete sample from-bazaar.bin', 'button');
    await page.waitForSelector('[role=dialog]');
    await screenshot(page, 'samples-delete');
    const confirm = await page.waitForSelector('[role=dialog] ::-p-aria([name="Delete"][role="button"])');
    await confirm.click();
    await waitText(page, '[data-testid=samples-panel]', 'No samples stored for this node.');
    assert.deepEqual((await api('GET', `/graph/nodes/${other}/samples/`)).body.samples, []);
    assert.deepEqual(page.errors, []);
  });

  test('a member who may not submit samples sees them without the writes', async () => {
    await server.addMember(MEMBER);
    api = await server.client();  // the member's invitation signed the administrator in again
    assert.equal((await api('PUT', '/samples/storage/', { enabled: true })).status, 200);
    const id = await node(sha256('member view'));
    assert.equal((await api('POST', `/graph/nodes/${id}/samples/`, { filename: 'seen.bin', data_base64: Buffer.from('member view').toString('base64') })).status, 201);
    const member = await signedInPage(browser, server, MEMBER);
    await goto(member, `/graph/nodes/${id}/`);
    await waitText(member, '[data-testid=samples]', 'seen.bin');
    assert.equal(await member.$(`#sample-file-${id}`), null);
    assert.equal(await member.$('[data-testid=samples] button'), null);
    await goto(member, '/settings/organisation/?tab=settings');
    const toggle = await member.waitForSelector('::-p-aria(Store malware samples attached to graph nodes)');
    assert.equal(await toggle.evaluate((e) => e.disabled), true);
    assert.deepEqual(member.errors, []);
  });
});
