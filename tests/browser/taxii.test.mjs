// The organisation's TAXII server in the browser, against the real routes:
// the panel's discovery address and collections, objects added by a TAXII
// client with the bearer token of an API key (no CSRF token) and by the
// signed-in page (which needs its token), Basic credentials that write needing
// the token too, and the recent additions the panel then lists.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, axeViolations, backends, goto, launch, pageCall, screenshot, signedInPage, waitText } from './harness.mjs';

const MEDIA = 'application/taxii+json;version=2.1';

for (const backend of backends()) describe(`on ${backend}`, () => {
  let server;
  let browser;
  let page;
  before(async () => {
    server = await Server.start(backend);
    browser = await launch();
    page = await signedInPage(browser, server);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('the panel shows the server, and lists what clients added', async () => {
    await goto(page, '/settings/organisation/?tab=taxii');
    await waitText(page, 'h2', 'TAXII server');
    await waitText(page, '[data-testid=taxii-discovery]', `${server.origin}/api/v1/taxii2/`);
    await waitText(page, '[data-testid=taxii-collections]', 'YARA detection rules');
    await waitText(page, '[data-testid=taxii-collections]', 'read and add');
    await waitText(page, 'body', 'No client has added objects yet.');
    assert.deepEqual(await axeViolations(page), []);

    const key = await pageCall(page, server, 'POST', '/auth/api-keys/', { name: 'taxii client', scopes: ['graph:read', 'graph:write'] });
    assert.equal(key.status, 201);
    const basic = 'Basic ' + Buffer.from(`${key.body.key_id}:${key.body.secret}`).toString('base64');
    const objects = `${server.origin}/api/v1/taxii2/nq/collections/indicators/objects/`;
    const envelope = (n) => JSON.stringify({ objects: [
      { type: 'indicator', id: `indicator--00000000-0000-4000-8000-00000000000${n}`, pattern: `[ipv4-addr:value = '203.0.113.${n}']` },
      { type: 'sighting', id: `sighting--00000000-0000-4000-8000-00000000000${n}` },
    ] });
    // A client: the key's bearer token, no cookie, no CSRF token.
    const exchange = await fetch(`${server.origin}/api/v1/auth/token/`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ grant_type: 'client_credentials', client_id: key.body.key_id, client_secret: key.body.secret }) });
    assert.equal(exchange.status, 200, await exchange.clone().text());
    const bearer = 'Bearer ' + (await exchange.json()).access_token;
    const client = await fetch(objects, { method: 'POST', headers: { Authorization: bearer, 'Content-Type': MEDIA, Accept: MEDIA }, body: envelope(1) });
    assert.equal(client.status, 202, await client.clone().text());
    assert.equal(client.headers.get('content-type'), MEDIA);
    // Basic credentials that write need the CSRF token, with or without a browser's sign-in cookie.
    const basicOnly = await fetch(objects, { method: 'POST', headers: { Authorization: basic, 'Content-Type': MEDIA }, body: envelope(2) });
    assert.equal(basicOnly.status, 403);
    assert.deepEqual(await basicOnly.json(), { error: 'CSRF token mismatch or missing' });
    const cookie = (await page.cookies()).map((c) => `${c.name}=${c.value}`).join('; ');
    const mixed = await fetch(objects, { method: 'POST', headers: { Authorization: basic, Cookie: cookie, 'Content-Type': MEDIA }, body: envelope(2) });
    assert.equal(mixed.status, 403);
    assert.deepEqual(await mixed.json(), { error: 'CSRF token mismatch or missing' });
    // The signed-in page: without its token refused, with it taken.
    const bare = await page.evaluate(async (body) => (await fetch('/api/v1/taxii2/nq/collections/indicators/objects/', { method: 'POST', body })).status, envelope(3));
    assert.equal(bare, 403);
    const signedIn = await pageCall(page, server, 'POST', '/taxii2/nq/collections/indicators/objects/', JSON.parse(envelope(4)));
    assert.equal(signedIn.status, 202);
    assert.equal(signedIn.body.success_count, 1);

    await page.reload();
    await waitText(page, '[data-testid=taxii-statuses]', 'unsupported STIX type: sighting');
    const rows = await page.$$eval('[data-testid=taxii-statuses] tbody tr', (trs) => trs.map((tr) => [...tr.cells].slice(1).map((c) => c.textContent)));
    assert.deepEqual(rows, [['2', '1', '1', 'unsupported STIX type: sighting'], ['2', '1', '1', 'unsupported STIX type: sighting']]);
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, 'taxii-panel');
    assert.deepEqual(page.errors, []);
  });
});
