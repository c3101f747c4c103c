// The insight pages against the real insight routes, on each database: a new
// insight written with its Markdown preview, the list with facet counts,
// search and a facet filter, the calendar, one insight with its contributor
// line, linked nodes and the edge between them, a fork, the node's insights
// panel, and an insight notice in the bell, dismissed.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  FIXTURES, Server, axeViolations, backends, choose, click, fill, fixtureUser, goto, launch, pageCall, screenshot, signedInPage, sql,
  waitText,
} from './harness.mjs';

for (const backend of backends()) describe(`insight pages on ${backend}`, () => {
  let server;
  let browser;
  let call;
  before(async () => {
    server = await Server.start(backend);
    browser = await launch();
    call = await server.client();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('insights are written, listed, filtered, read, forked and announced', async () => {
    const me = await call('GET', '/profile/');
    assert.equal(me.status, 200, JSON.stringify(me.body));
    const node = async (body) => {
      const r = await call('POST', '/graph/nodes', body);
      assert.equal(r.status, 201, JSON.stringify(r.body));
      return r.body.id;
    };
    const hbi = await node({ type_name: 'hbi', properties: { value: 'b'.repeat(64), hash_type: 'sha256' } });
    const cluster = await node({ type_name: 'cluster', properties: { name: 'Night Owls' } });
    const edge = await call('POST', '/graph/edges', { type_name: 'forms', from_node_id: hbi, to_node_id: cluster });
    assert.equal(edge.status, 201, JSON.stringify(edge.body));
    const other = await call('POST', '/insight/', { title: 'Long note', report: 'x'.repeat(400) });
    assert.equal(other.status, 201, JSON.stringify(other.body));

    // A new insight, its report previewed as Markdown before it is saved.
    const page = await signedInPage(browser, server);
    await goto(page, '/insights/');
    await waitText(page, 'h1', 'Insights');
    await waitText(page, '[data-testid=facets]', 'white (1)');
    await click(page, 'New insight');
    await fill(page, 'Title', 'Owls at night');
    await fill(page, 'Summary', 'A campaign seen twice');
    await page.type('textarea', '## Findings\n\nThe **owls** use `rundll32`.');
    await click(page, 'Preview', 'tab');
    await waitText(page, '[data-testid=markdown] strong', 'owls');
    await waitText(page, '[data-testid=markdown] code', 'rundll32');
    await click(page, 'Create insight');
    await waitText(page, 'h1', 'Owls at night');
    const id = page.url().split('/insights/')[1].replace(/\/$/, '');
    assert.match(id, /^[0-9a-f-]{36}$/);
    await waitText(page, '[data-testid=contributor]', 'Contributed by');

    // Linked nodes and the edge between them, read back through the page.
    for (const n of [hbi, cluster]) {
      const linked = await call('POST', `/insight/${id}/nodes/${n}/`);
      assert.equal(linked.status, 200, JSON.stringify(linked.body));
    }
    await page.reload();
    await waitText(page, '[data-testid=linked-nodes]', 'Night Owls');
    await waitText(page, '[data-testid=linked-edges]', 'forms');
    await screenshot(page, 'insight');
    assert.deepEqual(await axeViolations(page), []);

    // The list: facet counts, a facet filter and a search.
    await goto(page, '/insights/');
    await waitText(page, '[data-testid=facet-total]', '2 matching');
    await waitText(page, '[data-testid=facets]', 'long (1)');
    await choose(page, 'long (1)');
    await waitText(page, '[data-testid=facet-total]', '1 matching');
    await waitText(page, '[data-testid=insight-table]', 'Long note');
    // The other form keeps its count under the filter; choosing again clears it.
    await waitText(page, '[data-testid=facets]', 'short (1)');
    await choose(page, 'long (1)');
    await fill(page, 'Search titles and summaries', 'CAMPAIGN');
    await click(page, 'Search');
    await waitText(page, '[data-testid=facet-total]', '1 matching');
    await waitText(page, '[data-testid=insight-table]', 'Owls at night');
    const today = new Date().toISOString().slice(0, 10);
    await page.waitForSelector(`[data-testid=activity] [data-date="${today}"][data-count="2"]`, { timeout: 60000 });
    await screenshot(page, 'insights');
    assert.deepEqual(await axeViolations(page), []);

    // The node's page lists the insight.
    await goto(page, `/graph/nodes/${hbi}/`);
    await waitText(page, '[data-testid=node-insights]', 'Owls at night');

    // A fork: a draft of one's own that says where it came from.
    await goto(page, `/insights/${id}/`);
    await click(page, 'Fork');
    await waitText(page, '[data-testid=forked-from]', id);

    // A notice in the bell opens its insight and is dismissed.
    sql(server, `INSERT INTO insight_notifications (id, created_at, updated_at, tlp, archived, tenant_ref, recipient_user_ref, insight_ref, event_type, message) ` +
      `VALUES ('00000000-0000-4000-8000-0000000000e1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'white', false, '${me.body.edges.tenant.id}', '${me.body.id}', '${id}', 'mentioned', '@ops')`);
    await page.reload();
    await click(page, 'Insight notices (1)');
    await waitText(page, '[data-testid=insight-bell]', 'You were mentioned: @ops');
    await click(page, 'Dismiss');
    await waitText(page, '[data-testid=insight-bell]', 'Nothing new.');
    const left = await call('GET', '/notifications/insights/');
    assert.deepEqual(left.body, { notifications: [], count: 0 });
  });
});

// The calendar over the fixture data set: the fixture operator's seeded year
// of insights, day by day as the server counts them.
for (const backend of backends()) describe(`insight calendar on the fixture set on ${backend}`, () => {
  let server;
  let browser;
  before(async () => {
    server = await Server.start(backend, ['--test', ...FIXTURES]);
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('the calendar shows the seeded days of the fixture operator', async () => {
    const page = await signedInPage(browser, server, fixtureUser('operator'));
    const activity = await pageCall(page, server, 'GET', '/insight/activity/?days=182');
    assert.equal(activity.status, 200, JSON.stringify(activity.body));
    const { days, total } = activity.body;
    assert.ok(total >= 100, `${total} insights in 182 days`);
    const busy = days.filter((d) => d.count > 0);
    await goto(page, '/insights/');
    await waitText(page, '[data-testid=activity]', `${total} in the last 182 days`);
    const shown = await page.$$eval('[data-testid=activity] [data-count]', (cells) =>
      cells.filter((c) => Number(c.dataset.count) > 0).map((c) => `${c.dataset.date}:${c.dataset.count}`));
    assert.deepEqual(shown, busy.map((d) => `${d.date}:${d.count}`));
    await screenshot(page, 'insight-calendar-fixtures');
    assert.deepEqual(await axeViolations(page), []);
  });
});
