// The account's own pages in the browser: API keys (the secret shown once, the
// key working and refused once revoked), the second factors' removals, the
// profile, following a cluster, and the live updates of the graph list, also
// after the server restarts.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import {
  ADMIN, Server, axeViolations, backends, choose, click, fill, goto, launch, noDialog, pageCall, screenshot, signedInPage, sql, totp, waitText,
} from './harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

for (const backend of backends()) describe(`on ${backend}`, () => {
  let server;
  let browser;
  let page;
  before(async () => {
    server = await Server.start(backend, ['--test'], { NQDB_E2E_EVENTS: '1' });
    browser = await launch();
    page = await signedInPage(browser, server);
  });
  // The API as the page's own session (a second sign-in would end it).
  const call = (method, p, body) => pageCall(page, server, method, p, body);
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  const shows = (text) => page.evaluate((t) => document.body.innerText.includes(t), text);

  test('an API key: its secret shown once, the API answers it, and refuses it once revoked', async () => {
    await goto(page, '/settings/api-keys/');
    await waitText(page, '[data-empty]', 'No API keys yet');
    assert.deepEqual(await axeViolations(page), []);
    await fill(page, 'Key name', 'Nightly export');
    await click(page, 'Create key');
    await waitText(page, '[data-testid=new-secret]', 'shown once');
    const [keyId, secret] = await page.evaluate(() =>
      ['new-key-id', 'new-key-secret'].map((t) => document.querySelector(`[data-testid=${t}]`).textContent));
    await waitText(page, '[data-testid=api-keys]', keyId);
    await screenshot(page, 'api-key-secret');
    assert.deepEqual(await axeViolations(page), []);

    const basic = { Authorization: `Basic ${Buffer.from(`${keyId}:${secret}`).toString('base64')}` };
    const nodes = () => fetch(`${server.origin}/api/v1/graph/nodes`, { headers: basic }).then((r) => r.status);
    assert.equal(await nodes(), 200);

    // Read again, the page has no secret to show.
    await goto(page, '/settings/api-keys/');
    await waitText(page, '[data-testid=api-keys]', 'Nightly export');
    assert.equal(await shows(secret), false);
    await click(page, 'Revoke Nightly export', 'button');
    await waitText(page, '[role=dialog]', 'cannot be restored');
    await click(page, 'Revoke key', 'button');
    await noDialog(page);
    await waitText(page, '[data-empty]', 'No API keys yet');
    assert.equal(await nodes(), 401);
  });

  test('the authenticator turned off, new recovery codes, a security key removed, each with the password', async () => {
    await goto(page, '/settings/security/');
    await click(page, 'Set up authenticator');
    await waitText(page, '[data-testid=totp-secret]', '');
    const secret = await page.$eval('[data-testid=totp-secret]', (e) => e.textContent);
    await fill(page, 'Code from the app', totp(secret));
    await click(page, 'Turn on');
    await waitText(page, '[data-testid=recovery-codes]', '');
    const codes = () => page.$$eval('[data-testid=recovery-codes] code', (cs) => cs.map((c) => c.textContent));
    const first = await codes();

    // A wrong password is refused with the server's text, and nothing changes.
    await click(page, 'New recovery codes');
    await fill(page, 'Your password', 'not-the-password');
    await click(page, 'Make new codes', 'button');
    await waitText(page, '[role=dialog] [role=alert]', 'invalid password');
    await fill(page, 'Your password', ADMIN.password);
    await click(page, 'Make new codes', 'button');
    await noDialog(page);
    await waitText(page, '[role=status]', 'recovery codes regenerated');
    const second = await codes();
    assert.equal(second.length, first.length);
    assert.equal(second.some((c) => first.includes(c)), false);
    assert.deepEqual(await axeViolations(page), []);

    await click(page, 'Turn off authenticator');
    await fill(page, 'Your password', ADMIN.password);
    await click(page, 'Turn off', 'button');
    await noDialog(page);
    await waitText(page, '[role=status]', 'TOTP disabled');
    assert.deepEqual((await call('GET', '/profile/mfa/status/')).body.methods.includes('totp'), false);
    assert.equal(await shows('Set up authenticator'), true);

    const cdp = await page.createCDPSession();
    await cdp.send('WebAuthn.enable');
    await cdp.send('WebAuthn.addVirtualAuthenticator', {
      options: { protocol: 'ctap2', transport: 'usb', hasResidentKey: true, hasUserVerification: true,
        isUserVerified: true, automaticPresenceSimulation: true },
    });
    await fill(page, 'Key name', 'Desk key');
    await page.bringToFront();
    await click(page, 'Register security key');
    await waitText(page, '[data-testid=credentials]', 'Desk key');
    await click(page, 'Remove Desk key', 'button');
    await fill(page, 'Your password', ADMIN.password);
    await screenshot(page, 'security-remove-key');
    await click(page, 'Remove key', 'button');
    await noDialog(page);
    await waitText(page, '[role=status]', 'Security key "Desk key" removed');
    assert.deepEqual((await call('GET', '/profile/mfa/webauthn/credentials/')).body.credentials, []);
    assert.equal((await call('GET', '/profile/mfa/status/')).body.mfa_enabled, false);
  });

  test('the profile keeps its names and preferences; a new address needs the right current password', async () => {
    await goto(page, '/settings/profile/');
    await fill(page, 'First name', 'Olga');
    await fill(page, 'Last name', 'Operator');
    await click(page, 'Save profile');
    await waitText(page, '[role=status]', 'Profile saved');
    const me = (await call('GET', '/profile/')).body;
    assert.deepEqual([me.first_name, me.last_name], ['Olga', 'Operator']);

    await choose(page, 'Notify me of insight activity on clusters I follow');
    for (let i = 0; i < 100 && (await call('GET', '/profile/preferences/')).body.notify_insight_activity !== true; i++) await sleep(100);
    assert.equal((await call('GET', '/profile/preferences/')).body.notify_insight_activity, true);

    await fill(page, 'E-mail address', 'elsewhere@example.com');
    await fill(page, 'Current password', 'not-the-password');
    await click(page, 'Save profile');
    await waitText(page, '[role=alert]', 'current password is incorrect');
    assert.equal((await call('GET', '/profile/')).body.email, ADMIN.email);
    await screenshot(page, 'profile');
    assert.deepEqual(await axeViolations(page), []);
  });

  test('a followed cluster is in the follow list, and leaves it when unfollowed', async () => {
    const cluster = await call('POST', '/graph/nodes', { type_name: 'cluster', properties: { name: 'Watched Ring' } });
    assert.equal(cluster.status, 201, JSON.stringify(cluster.body));
    await goto(page, '/notifications/');
    await waitText(page, '[data-empty]', 'You follow no cluster');
    await waitText(page, '[data-empty]', 'Nothing unread');
    assert.deepEqual(await axeViolations(page), []);

    await goto(page, `/graph/nodes/${cluster.body.id}/`);
    await click(page, 'Follow cluster');
    await waitText(page, '[data-testid=follow-cluster] [role=status]', 'detections');
    assert.deepEqual(await axeViolations(page), []);
    await goto(page, '/notifications/');
    await waitText(page, '[data-testid=follows]', 'Watched Ring');
    await screenshot(page, 'notifications');
    assert.deepEqual(await axeViolations(page), []);
    assert.equal((await call('GET', `/cluster/${cluster.body.id}/follow/`)).body.level, 'detections');
    await click(page, 'Unfollow Watched Ring', 'button');
    await waitText(page, '[data-empty]', 'You follow no cluster');
  });

  test('the bell counts the unread notifications; marking one, then all, read empties the inbox', async () => {
    const me = (await call('GET', '/profile/')).body;
    for (const message of ['Ring Seven gained a node', 'Ring Seven gained a detection']) {
      sql(server, `INSERT INTO notifications (id, created_at, updated_at, tlp, archived, tenant_ref, recipient_user_ref, category, kind, message) VALUES ('${randomUUID()}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'white', (1=0), '${me.edges.tenant.id}', '${me.id}', 'activity', 'cluster_node', '${message}')`);
    }
    await goto(page, '/notifications/');
    await waitText(page, '[data-testid=inbox]', 'gained a detection');
    await page.waitForSelector('::-p-aria(Notifications, 2 unread)');
    await screenshot(page, 'inbox');
    assert.deepEqual(await axeViolations(page), []);

    await click(page, 'Mark read: Ring Seven gained a node', 'button');
    await page.waitForSelector('::-p-aria(Notifications, 1 unread)');
    assert.equal(await shows('gained a node'), false);
    await click(page, 'Mark all read', 'button');
    await waitText(page, '[role=dialog]', 'they leave it');
    await click(page, 'Yes, mark all read', 'button');
    await noDialog(page);
    await waitText(page, '[data-empty]', 'Nothing unread');
    await page.waitForSelector('::-p-aria(Notifications, none unread)');
    assert.equal(sql(server, `SELECT count(*) FROM notifications WHERE read_at IS NULL`).trim(), '0');
  });

  test('an ingestion event refreshes the open graph list without a reload, and again after the server restarts', async () => {
    const tenant = (await call('GET', '/profile/')).body.edges.tenant.id;
    // Publishes until the tab's stream has taken the event.
    const publish = async (type = 'nodes_ingested') => {
      for (let i = 0; i < 600; i++) {
        const r = await fetch(`${server.origin}/__e2e/events?tenant=${tenant}&type=${type}`, {
          method: 'POST', body: JSON.stringify({ total_ingested: 1, feeds: ['test'] }),
        });
        assert.equal(r.status, 200, await r.clone().text());
        if ((await r.json()).subscribers > 0) return;
        await sleep(100);
      }
      throw new Error('no stream of the tenant opened');
    };
    assert.equal((await call('POST', '/graph/nodes', { type_name: 'cluster', properties: { name: 'Standing Ring' } })).status, 201);
    await goto(page, '/graph/');
    await waitText(page, '[data-testid=node-table]', 'Standing Ring');
    await page.evaluate(() => {
      window.nqSameDocument = true;
    });

    assert.equal((await call('POST', '/graph/nodes', { type_name: 'cluster', properties: { name: 'Arrived Later' } })).status, 201);
    assert.equal(await shows('Arrived Later'), false);
    await publish();
    await waitText(page, '[data-testid=node-table]', 'Arrived Later');

    await server.restart();
    // The stream is back (an event no page heeds) before the next node is made.
    await publish('e2e');
    assert.equal((await call('POST', '/graph/nodes', { type_name: 'cluster', properties: { name: 'After Restart' } })).status, 201);
    await publish();
    await waitText(page, '[data-testid=node-table]', 'After Restart');
    assert.equal(await page.evaluate(() => window.nqSameDocument), true);
    assert.deepEqual(page.errors, []);
  });

  test('a node written while the Type filter counts the types grows its type, listed once', async () => {
    assert.equal((await call('POST', '/graph/nodes', { type_name: 'cluster', properties: { name: 'Counted First' } })).status, 201);
    // The counts are read type by type: the page's own fetch writes a cluster
    // once the cluster count is answered, before the next type is read.
    const { identifier } = await page.evaluateOnNewDocument((port) => {
      const send = window.fetch.bind(window);
      window.fetch = async (input, init) => {
        const r = await send(input, init);
        const u = new URL(typeof input === 'string' ? input : input.url, location.origin);
        if (!window.nqGrown && u.searchParams.get('type_name') === 'cluster' && u.searchParams.get('limit') === '1') {
          window.nqGrown = true;
          const jar = Object.fromEntries(document.cookie.split('; ').map((c) => c.split('=')));
          const csrf = decodeURIComponent(jar[`csrf_token_${port}`] ?? jar.csrf_token ?? '');
          await send('/api/v1/graph/nodes', {
            method: 'POST',
            headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': csrf },
            body: JSON.stringify({ type_name: 'cluster', properties: { name: 'Grown Meanwhile' } }),
          });
        }
        return r;
      };
    }, String(server.port));
    try {
      await goto(page, '/graph/');
      await waitText(page, '[data-testid=node-table]', 'Counted First');
      await click(page, 'Type');
      await page.waitForSelector('[role=option]', { timeout: 60000 });
      assert.equal(await page.evaluate(() => window.nqGrown), true);
      const options = await page.$$eval('[role=option]', (os) => os.map((o) => o.textContent.replace(/ \(.*$/, '')));
      assert.deepEqual(options, [...new Set(options)]);
      const clusters = (await call('GET', '/graph/nodes?type_name=cluster&limit=1000')).body.length;
      assert.ok(await shows(`cluster (${clusters})`), `cluster (${clusters}) among the options`);
      await page.keyboard.press('Escape');
      assert.deepEqual(page.errors, []);
    } finally {
      await page.removeScriptToEvaluateOnNewDocument(identifier);
    }
  });
});
