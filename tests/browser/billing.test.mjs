// The credit and payout pages on each database against a fake payment
// provider: an operator buys a package through the checkout and comes back,
// the signed webhook credits it, the history filters by reason and links the
// bounty; the operator pays the accepted researcher out once the payout
// account is ready while the debit is made to fail, and the platform
// administrator resolves the drift row on the reconciliation page.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';
import { ADMIN, Server, addUser, axeViolations, backends, choose, click, fill, goto, launch, screenshot, select, signedInPage, sql, waitText } from './harness.mjs';

const OPERATOR = { email: 'buyer@example.com', password: ADMIN.password };
const RESEARCHER = { email: 'finder@example.com', password: ADMIN.password };
const WEBHOOK_SECRET = 'whsec_browser';

// The payment provider: checkout sessions whose page sends the buyer straight
// back to the success address, and transfers, one per idempotency key, which
// a repeat of the key gets again; the forms it was sent are kept.
async function startProvider() {
  const seen = [];
  const byKey = new Map();
  let transfers = 0;
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const form = new URLSearchParams(body);
      seen.push({ path: req.url, form, key: req.headers['idempotency-key'] });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      if (req.url === '/v1/checkout/sessions') {
        res.end(JSON.stringify({ id: `cs_browser_${seen.length}`, object: 'checkout.session', url: form.get('success_url') }));
      } else if (req.url === '/v1/transfers') {
        const key = req.headers['idempotency-key'];
        if (!byKey.has(key)) byKey.set(key, JSON.stringify({ id: `tr_browser_${++transfers}`, object: 'transfer' }));
        res.end(byKey.get(key));
      } else {
        res.writeHead(404);
        res.end('{}');
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, seen, stop: () => server.close() };
}

async function deliver(server, event) {
  const body = JSON.stringify(event);
  const t = Math.floor(Date.now() / 1000);
  const v1 = crypto.createHmac('sha256', WEBHOOK_SECRET).update(`${t}.${body}`).digest('hex');
  const r = await fetch(`${server.origin}/billing/webhook`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'Stripe-Signature': `t=${t},v1=${v1}` },
    body,
  });
  assert.equal(r.status, 200, await r.text());
}

for (const backend of backends()) describe(`credit and payout pages on ${backend}`, () => {
  let server;
  let browser;
  let provider;
  let tenant;
  let bountyId;
  before(async () => {
    provider = await startProvider();
    const sqlite = backend === 'sqlite' ? ['--sqlite-dsn', 'nq.db'] : [];
    server = await Server.start(backend, ['--test', '--deployment', 'hosted', '--marketplace', ...sqlite], {
      NQDB_STRIPE_BASE_URL: provider.url,
      NQDB_E2E_BILLING: '1',
    });
    const admin = await server.client();
    const r = await admin('PUT', '/admin/config/', {
      stripe_secret_key: 'sk_test_browser', stripe_webhook_secret: WEBHOOK_SECRET, stripe_publishable_key: 'pk_test_browser',
    });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    await server.restart();  // the payment client is made from the keys at start
    browser = await launch();
    tenant = sql(server, `SELECT user_tenant FROM users WHERE email = '${ADMIN.email}'`).trim();
    addUser(server, OPERATOR, 'operator', tenant);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    provider?.stop();
  });

  test('buy a package, come back, be credited, read the history', async () => {
    const op = await signedInPage(browser, server, OPERATOR);
    await goto(op, '/billing/');
    await waitText(op, '[data-testid=balance]', 'Balance: 0.00 NQX');
    // The installation's stored packages, not the built-in ones.
    await waitText(op, '[data-testid=packages]', '1.00 NQX for $1000.00');
    assert.deepEqual(await axeViolations(op), []);
    await op.click('[data-testid=buy-pkg_1]');
    await op.waitForFunction(() => location.search === '?checkout=success', { timeout: 60000 });
    await waitText(op, '[data-testid=checkout-return]', 'once the payment provider confirms');
    const sent = provider.seen.find((q) => q.path === '/v1/checkout/sessions').form;
    assert.equal(sent.get('success_url'), `${server.origin}/billing/?checkout=success`);
    assert.equal(sent.get('cancel_url'), `${server.origin}/billing/?checkout=cancel`);
    assert.equal(sent.get('metadata[tenant_id]'), tenant);

    await deliver(server, {
      id: 'evt_browser_1', object: 'event', type: 'checkout.session.completed', api_version: '2019-02-19',
      data: { object: { id: 'cs_browser_1', object: 'checkout.session', payment_status: 'paid', metadata: {
        tenant_id: sent.get('metadata[tenant_id]'), nqx_amount: sent.get('metadata[nqx_amount]'), nqx_package_id: 'pkg_1' } } },
    });
    await goto(op, '/billing/');
    await waitText(op, '[data-testid=balance]', 'Balance: 1.00 NQX');
    await waitText(op, '[data-testid=history]', '+1.00 NQX');
    sql(server, `UPDATE tenants SET nqx_balance = nqx_balance + 50000 WHERE id = '${tenant}'`);

    // A bounty posted, submitted to and accepted: its escrow row links it.
    const hunters = crypto.randomUUID();
    const now = new Date().toISOString();
    sql(server, `INSERT INTO tenants (id, created_at, updated_at, tlp, archived, name, nqx_balance, attribution_policy, ingest_auto_approve) ` +
      `VALUES ('${hunters}', '${now}', '${now}', 'white', false, 'Finders', 0, 'username', false)`);
    addUser(server, RESEARCHER, 'researcher', hunters);
    const poster = await server.client(OPERATOR);
    const b = await poster('POST', '/bounty/', {
      title: 'Stealer config rule', description: 'd', tlp: 'white', engine: 'yara', target_os: 'windows', visibility: 'public',
      deadline: new Date(Date.now() + 86400000).toISOString().slice(0, 10), high_priority: false,
    });
    assert.equal(b.status, 201, JSON.stringify(b.body));
    bountyId = b.body.id;
    const finder = await server.client(RESEARCHER);
    const sub = await finder('POST', '/submission/', { bounty_id: bountyId, submission: 'rule s { condition: true }', rule_engine: 'yara' });
    assert.equal(sub.status, 201, JSON.stringify(sub.body));
    const acc = await poster('PUT', `/submission/${sub.body.id}/`, { status: 'accepted' });
    assert.equal(acc.status, 200, JSON.stringify(acc.body));

    await goto(op, '/billing/');
    await waitText(op, '[data-testid=history-total]', '2 moves');
    await waitText(op, '[data-testid=history]', 'Stealer config rule');
    await select(op, 'Reason', 'purchase');
    await waitText(op, '[data-testid=history-total]', '1 move');
    await op.keyboard.press('Escape');
    assert.equal(await op.$('[data-testid=history] a'), null, 'the purchase row names no bounty');
    await screenshot(op, 'billing');
  });

  test('pay the researcher out, then resolve the failed settlement', async () => {
    const researcher = `(SELECT id FROM users WHERE email = '${RESEARCHER.email}')`;
    sql(server, `UPDATE users SET stripe_account_id = 'acct_finder' WHERE id = ${researcher}`);
    const op = await signedInPage(browser, server, OPERATOR);
    await goto(op, `/bounties/${bountyId}/`);
    await waitText(op, '[data-testid=payout-onboarding]', 'has not finished the payout account onboarding');
    assert.ok(await op.$('[data-testid=payout] button[disabled]'), 'no payout before the account is ready');

    sql(server, `UPDATE users SET stripe_account_ready = ${backend === 'sqlite' ? 1 : 'true'} WHERE id = ${researcher}`);
    // The payout's settlement fails, and so does the drift row's first retry.
    const armed = await fetch(`${server.origin}/__e2e/billing/fail-settles?n=2`, { method: 'POST' });
    assert.equal(armed.status, 200);
    await goto(op, `/bounties/${bountyId}/`);
    await waitText(op, '[data-testid=payout-onboarding]', 'can receive payouts');
    assert.deepEqual(await axeViolations(op), []);
    await click(op, 'Pay out to the researcher');
    await waitText(op, '[data-testid=payout-done]', 'transfer tr_browser_1');
    // A reconciliation pass settles the payout by asking the provider again
    // under the same key.
    const pass = await fetch(`${server.origin}/__e2e/billing/reconcile`, { method: 'POST' });
    assert.equal(pass.status, 200);
    await goto(op, `/bounties/${bountyId}/`);
    await waitText(op, '[data-testid=payout-reference]', 'paid out: tr_browser_1');
    assert.deepEqual([...new Set(provider.seen.filter((q) => q.path === '/v1/transfers').map((q) => q.key))], [
      `bounty-payout-${bountyId}`,
    ]);

    const admin = await signedInPage(browser, server, ADMIN);
    await goto(admin, '/admin/reconciliation/');
    await waitText(admin, '[data-testid=open-count]', '1 open row');
    await waitText(admin, '[data-testid=drift-rows]', 'transfer-ok-persist-failed');
    await waitText(admin, '[data-testid=drift-rows]', 'settle failed: armed by the test');
    assert.deepEqual(await axeViolations(admin), []);
    await screenshot(admin, 'reconciliation');
    await fill(admin, 'Note', 'checked by hand');
    await click(admin, 'Resolve');
    await waitText(admin, '[data-testid=open-count]', '0 open rows');
    await choose(admin, 'All');
    await waitText(admin, '[data-testid=drift-rows]', 'resolved');
    await waitText(admin, '[data-testid=drift-rows]', 'checked by hand');
  });
});
