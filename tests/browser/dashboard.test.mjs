// The tenant dashboard in the browser, on each database, over the fixture
// data set: the root page sends the signed-in fixture operator there; the
// figures, the newest nodes with their labels, the two seven-day charts and
// the indicator breakdown show what the server answered.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  FIXTURES, Server, axeViolations, backends, fixtureUser, goto, launch, screenshot, signedInPage, waitText,
} from './harness.mjs';

for (const backend of backends()) describe(`dashboard on ${backend}`, () => {
  let server;
  let browser;
  let page;
  before(async () => {
    server = await Server.start(backend, ['--test', ...FIXTURES]);
    browser = await launch();
    // Made before the sign-in, which lands on the dashboard and so fills the
    // server's cache of the tenant's figures.
    const api = await server.client(fixtureUser('operator'));
    for (const value of ['10.0.0.1', '10.0.0.2']) {
      const made = await api('POST', '/graph/nodes', { type_name: 'nbi', properties: { value, indicator_type: 'ip' } });
      assert.equal(made.status, 201, JSON.stringify(made.body));
    }
    page = await signedInPage(browser, server, fixtureUser('operator'));
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('the root page lands on the dashboard, which shows the tenant figures', async () => {
    await goto(page, '/');
    await page.waitForFunction(() => location.pathname === '/dashboard/', { timeout: 60000 });
    await waitText(page, 'h1', 'Dashboard');
    // The fixture graph (23 nodes and the diagram showcase's 7) and these two.
    await waitText(page, '[data-testid=fig-nodes-value]', '32');
    await waitText(page, '[data-testid=recent-nodes]', '10.0.0.2');
    await waitText(page, '[data-testid=recent-nodes]', 'Cobalt Strike');
    await waitText(page, '[data-testid=fig-bounties]', '$3.9');
    await waitText(page, '[data-testid=fig-submissions]', '30.0 % approved');
    await waitText(page, '[data-testid=fig-insights]', '84 from consortia');
    for (const chart of ['chart-consortium', 'chart-detections']) {
      assert.equal(await page.$eval(`[data-testid=${chart}]`, (e) => e.dataset.points), '7');
    }
    const today = new Date().toISOString().slice(0, 10);
    await waitText(page, '[data-testid=chart-detections]', today);
    await waitText(page, '[data-testid=breakdown-total]', '32');
    assert.match(await page.$eval('[data-testid=breakdown]', (e) => e.innerText), /network indicators\s*10/i);
    await screenshot(page, 'dashboard');
    assert.deepEqual(await axeViolations(page), []);
  });
});
