// Enrichment in the browser: an organisation administrator switches it on and
// turns a source off on the settings page, enriches a node from its page
// (one source answering, one failing with its text), and reads both outcomes
// in the log, filtered by outcome.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, axeViolations, backends, click, goto, launch, screenshot, signedInPage, select, waitText } from './harness.mjs';
import { startOutside } from './fakeoutside.mjs';

for (const backend of backends()) describe(`on ${backend}`, () => {
  let outside;
  let server;
  let browser;
  let page;
  before(async () => {
    outside = await startOutside();
    server = await Server.start(backend, ['--test', '--outbound-allow-cidrs', '127.0.0.1/32'], {
      NQDB_ENRICH_IP_API_URL: outside.url,
      NQDB_ENRICH_WHOIS_URL: outside.url,
      NQDB_ENRICH_PASSIVEDNS_URL: outside.url,
      NQDB_ENRICH_SPACING_SCALE: '0.001',
    });
    browser = await launch();
    page = await signedInPage(browser, server);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    outside?.stop();
  });

  test('settings, a node enriched from its page, and the log', async () => {
    await goto(page, '/settings/enrichment/');
    await waitText(page, 'h1', 'Enrichment');
    await waitText(page, '[data-testid=sources]', 'mitre-attack');
    assert.deepEqual(await axeViolations(page), []);
    // Mantine's switch and checkbox inputs are drawn over: click them in the page.
    const toggle = async (name) => (await page.waitForSelector(`::-p-aria(${name})`, { timeout: 60000 })).evaluate((e) => e.click());
    await toggle('Enrichment enabled');
    await page.waitForFunction(() => document.querySelector('input[role=switch]')?.checked, { timeout: 60000 });
    const box = await page.waitForSelector('input[aria-label="passivedns on"]', { timeout: 60000 });
    await box.evaluate((e) => e.click());
    await page.waitForFunction(() => !document.querySelector('input[aria-label="passivedns on"]')?.checked, { timeout: 60000 });
    const call = await server.client();
    for (let i = 0; i < 100; i++) {
      const c = await call('GET', '/enrichment/config/');
      if (c.body.enrichment_enabled && (c.body.disabled_bundled ?? []).includes('passivedns')) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    const cfg = await call('GET', '/enrichment/config/');
    assert.equal(cfg.body.enrichment_enabled, true);
    assert.deepEqual(cfg.body.disabled_bundled, ['passivedns']);

    const node = await call('POST', '/graph/nodes', { type_name: 'nbi', properties: { value: '192.0.2.44', indicator_type: 'ip' } });
    assert.equal(node.status, 201, JSON.stringify(node.body));
    await goto(page, `/graph/nodes/${node.body.id}/`);
    await waitText(page, 'h1', '192.0.2.44');
    await click(page, 'Enrich now');
    await waitText(page, '[role=status]', '1 source answered.');
    await waitText(page, '[data-testid=enrichments]', 'Testland · Test ISP');
    await waitText(page, '[data-testid=enrichments]', 'whois HTTP 500');
    await waitText(page, '[data-testid=properties]', 'ip-api_city');
    await screenshot(page, 'enrichment-node');
    assert.deepEqual(await axeViolations(page), []);
    assert.ok(outside.requests.some((p) => p.startsWith('/json/192.0.2.44')), JSON.stringify(outside.requests));
    assert.ok(!outside.requests.some((p) => p.startsWith('/pdns/')), 'a source switched off is not asked');

    await goto(page, '/settings/enrichment/');
    await waitText(page, '[data-testid=enrichment-log]', 'whois HTTP 500');
    await waitText(page, '[data-testid=enrichment-log]', 'Testland');
    await select(page, 'Outcome', 'error');
    await page.waitForFunction(
      () => !document.querySelector('[data-testid=enrichment-log]')?.textContent.includes('Testland'),
      { timeout: 60000 },
    );
    await waitText(page, '[data-testid=enrichment-log]', 'whois HTTP 500');
    await screenshot(page, 'enrichment-log');
    assert.deepEqual(page.errors, []);
  });
});
