// Graph signatures in the browser: on a cluster's page a signature is saved
// from the cluster's members, checked, ranked against, shared into a
// consortium and its drift read; on the organisation page an administrator
// switches scoring on, runs it and reads the status figures.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, axeViolations, backends, click, fill, goto, launch, screenshot, signedInPage, waitText } from './harness.mjs';

for (const backend of backends()) describe(`on ${backend}`, () => {
  let server;
  let browser;
  let page;
  let call;
  let reader;
  before(async () => {
    server = await Server.start(backend, ['--test']);
    browser = await launch();
    // The API clients sign in before the page: one session per user, so the
    // page's own sign-in would end the administrator's client session.
    const member = await server.addMember({ email: 'reader@example.com', password: 'Reader-Horse-9' });
    reader = await server.client(member);
    call = await server.client();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('a cluster signature saved, checked, ranked and shared; scoring run from the organisation page', async () => {
    const made = async (body) => {
      const r = await call('POST', '/graph/nodes', body);
      assert.equal(r.status, 201, JSON.stringify(r.body));
      return r.body.id;
    };
    const cluster = async (name) => {
      const c = await made({ type_name: 'cluster', properties: { name } });
      for (const body of [
        { type_name: 'nbi', properties: { value: `http://${name}.example/`, indicator_type: 'url' } },
        { type_name: 'nbi', properties: { value: `${name}.example`, indicator_type: 'domain' } },
        { type_name: 'hbi', properties: { value: `${name}00ff`, hash_type: 'sha256' } },
      ]) {
        const m = await made(body);
        const e = await call('POST', '/graph/edges', { type_name: 'forms', from_node_id: m, to_node_id: c });
        assert.equal(e.status, 201, JSON.stringify(e.body));
      }
      return c;
    };
    const alpha = await cluster('alpha');
    await cluster('beta');
    const ring = await call('POST', '/consortium/', { name: 'Ring' });
    assert.equal(ring.status, 201, JSON.stringify(ring.body));
    page = await signedInPage(browser, server);

    await goto(page, `/graph/nodes/${alpha}/`);
    await waitText(page, '[data-testid=signatures-panel]', 'No signature is attached to this cluster.');
    await waitText(page, '[data-testid=drift]', 'Drift: not comparable over the last 90 days');
    await fill(page, 'Signature name', 'Alpha sig');
    await click(page, 'Save signature');
    await waitText(page, '[data-testid=signature-note]', 'Saved Alpha sig');
    await waitText(page, '[data-testid=signatures]', 'gsig1:topology:3:');
    await waitText(page, '[data-testid=signatures]', 'first version');
    await click(page, 'Check');
    await waitText(page, '[data-testid=signature-note]', 'Alpha sig is up to date');
    await click(page, 'Find matches');
    await waitText(page, '[data-testid=signature-matches]', 'Alpha sig');
    await waitText(page, '[data-testid=signature-matches]', '100%');

    const picker = 'select[aria-label="Consortium for Alpha sig"]';
    await page.waitForFunction((s) => document.querySelector(s)?.options.length > 1, { timeout: 60000 }, picker);
    await page.select(picker, ring.body.id);
    await click(page, 'Share');
    await waitText(page, '[data-testid=signatures]', 'shared: Ring');
    await screenshot(page, 'signatures-cluster');
    assert.deepEqual(await axeViolations(page), []);
    const listed = await reader('GET', `/signature/?cluster_id=${alpha}`);
    assert.equal(listed.body.signatures.length, 1);
    assert.equal(listed.body.signatures[0].consortium_id, ring.body.id);

    // Scoring: beta's cluster matches alpha's signature.
    await goto(page, '/settings/organisation/?tab=signatures');
    await waitText(page, '[data-testid=scoring-status]', 'clusters waiting');
    const toggle = await page.waitForSelector('::-p-aria(Scoring enabled)', { timeout: 60000 });
    await toggle.evaluate((e) => e.click());
    await page.waitForFunction(() => document.querySelector('input[role=switch]')?.checked, { timeout: 60000 });
    await waitText(page, '[data-testid=scoring-status]', 'enabledyes');
    await click(page, 'Run scoring now');
    await waitText(page, '[data-testid=scoring-note]', '1 alert(s) created');
    await waitText(page, '[data-testid=scoring-status]', 'match alerts1');
    await waitText(page, '[data-testid=scoring-status]', 'clusters scored2');
    await screenshot(page, 'signatures-scoring');
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(page.errors, []);
  });
});
