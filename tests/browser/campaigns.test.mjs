// The campaign pages and the insight's consortium sharing and compose against
// the real routes, on each database, with the fake broker: a campaign created
// and an insight linked to it, the dashboard's TLP mix and twelve-day
// histogram, an insight shared into a consortium with the cascade's counts
// and undone, and an insight composed with a node.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, axeViolations, backends, click, fill, goto, launch, pick, screenshot, select, signedInPage, sql, waitText } from './harness.mjs';
import { startBroker } from './fakebroker.mjs';

// The UTC date `days` before today, as YYYY-MM-DD.
const daysAgo = (days) => new Date(Date.now() - days * 86400000).toISOString().slice(0, 10);

for (const backend of backends()) describe(`campaign pages on ${backend}`, () => {
  let broker;
  let server;
  let browser;
  let call;
  before(async () => {
    broker = await startBroker();
    server = await Server.start(backend, ['--broker-url', broker.url]);
    browser = await launch();
    call = await server.client();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    broker?.stop();
  });

  test('a campaign links insights and rolls them up; an insight is shared with its nodes and composed', async () => {
    const q = (text) => sql(server, text).trim();
    const made = async (p, body) => {
      const r = await call('POST', p, body);
      assert.equal(r.status, 201, JSON.stringify(r.body));
      return r.body.id;
    };
    await made('/graph/nodes', { type_name: 'hbi', properties: { value: 'c'.repeat(32), hash_type: 'md5' } });
    const ring = await made('/consortium/', { name: 'Campaign Ring' });
    const current = await made('/insight/', { title: 'Owls return', report: 'r', query: 'hbi' });
    const older = await made('/insight/', { title: 'Owls first seen', report: 'r', tlp: 'amber' });
    sql(server, `UPDATE insights SET created_at = '${daysAgo(11)}T00:00:00Z' WHERE id = '${older}'`);
    // The reader is cleared for amber, so the amber insight counts.
    sql(server, "UPDATE users SET tlp = 'amber' WHERE email = 'ops@example.com'");

    // A new campaign, and an insight linked to it on its page.
    const page = await signedInPage(browser, server);
    await goto(page, '/campaigns/');
    await waitText(page, 'h1', 'Campaigns');
    await click(page, 'New campaign');
    await fill(page, 'Name', 'Night Owls');
    await click(page, 'Create campaign');
    await waitText(page, 'h1', 'Night Owls');
    const campaign = page.url().split('/campaigns/')[1].replace(/\/$/, '');
    assert.match(campaign, /^[0-9a-f-]{36}$/);
    await pick(page, 'Insight', 'Owls ret', 'Owls return');
    await click(page, 'Link insight');
    await waitText(page, '[data-testid=linked-insights]', 'Owls return');
    const linked = await call('POST', `/campaign/${campaign}/insights/${older}/`);
    assert.equal(linked.status, 200);

    // The dashboard: both insights, one amber, one white; the older one in
    // the first day's bucket and the new one in today's.
    await goto(page, '/campaigns/');
    await waitText(page, '[data-testid=rollup-insights]', '2 insights');
    const mix = await page.$$eval('[data-testid=tlp-mix] [data-level]', (els) => els.map((e) => [e.dataset.level, e.dataset.count]));
    assert.deepEqual(mix, [['white', '1'], ['green', '0'], ['amber', '1'], ['red', '0']]);
    assert.equal(await page.$eval('[data-testid=histogram]', (e) => e.dataset.points), '12');
    await waitText(page, '[data-testid=histogram]', `${daysAgo(11)} to ${daysAgo(0)}: 2`);
    await waitText(page, '[data-testid=campaign-table]', 'Night Owls');
    await waitText(page, '[data-testid=campaign-total]', '1 campaigns');
    await screenshot(page, `campaigns-${backend}`);
    assert.deepEqual(await axeViolations(page), []);

    // The insight shared into the consortium: its query's node staged, then
    // the insight taken out again.
    await goto(page, `/insights/${current}/`);
    await click(page, 'Share into a consortium');
    await select(page, 'Consortium', 'Campaign Ring');
    await click(page, 'Share', 'button');
    await waitText(page, '[data-testid=cascade-total-value]', '1');
    await waitText(page, '[data-testid=cascade-shared-value]', '1');
    await screenshot(page, `insight-share-${backend}`);
    assert.equal(q(`SELECT insight_consortium FROM insights WHERE id = '${current}'`), ring);
    await click(page, 'Undo');
    await waitText(page, '[data-testid=share-undone]', 'out of the consortium');
    assert.equal(q(`SELECT count(*) FROM insights WHERE id = '${current}' AND insight_consortium IS NULL`), '1');
    await page.keyboard.press('Escape');

    // Compose: an insight with one node, and the answer listing it.
    await goto(page, '/insights/');
    await click(page, 'Compose with nodes');
    await fill(page, 'Title', 'Composed owls');
    await fill(page, 'Report', 'Seen again');
    await fill(page, 'Indicator nodes, one a line (at most 500)', `hbi value=${'d'.repeat(32)} hash_type=md5`);
    await click(page, 'Compose', 'button');
    await waitText(page, '[data-testid=compose-result]', 'with 1 linked nodes');
    const composed = q("SELECT id FROM insights WHERE title = 'Composed owls'");
    assert.equal(q(`SELECT count(*) FROM insight_nodes WHERE insight_id = '${composed}'`), '1');
    assert.deepEqual(page.foreign, []);
    assert.deepEqual(page.errors, []);
  });
});
