// Bulk actions at volume (a graph of over 20,000 nodes): rows picked across the
// list's pages added to a cluster through the edge batch route, with the
// server's reason for each refused one; every node a filter matches (read on
// the server, a thousand and more across dozens of pages) re-marked and
// archived; a page shared into a consortium; the rows of a query's answer
// re-marked and clustered. And the pickers that find the object on the server
// where a page asks for one (an insight among hundreds, a campaign, a cluster,
// a consortium).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, backends, axeViolations, click, fill, goto, launch, noDialog, pick, screenshot, select, signedInPage, typeQuery, waitText } from './harness.mjs';

const N = 20000;
const EVENTS = 40;

for (const backend of backends()) describe(`bulk actions on ${backend}`, () => {
  let server;
  let browser;
  let page;
  let call;
  const ids = {};
  before(async () => {
    server = await Server.start(backend);
    browser = await launch();
    call = await server.client();
    for (let start = 0; start < N; start += 1000) {
      const nodes = [];
      for (let i = start; i < start + 1000; i++) {
        nodes.push({ type_name: 'hbi', tlp: 'green', properties: { value: `bulk-${i}.bin`, hash_type: 'md5' } });
      }
      const r = await call('POST', '/graph/bulk', { nodes });
      assert.equal(r.status, 201, JSON.stringify(r.body).slice(0, 300));
    }
    // The newest nodes, first in the list: events, which cannot form a cluster.
    const events = [];
    for (let i = 0; i < EVENTS; i++) events.push({ type_name: 'event', tlp: 'amber', properties: { description: `bulk-event-${i}` } });
    const m = await call('POST', '/graph/bulk', { nodes: events });
    assert.equal(m.status, 201, JSON.stringify(m.body).slice(0, 300));
    ids.events = m.body.node_ids;
    const ring = await call('POST', '/graph/nodes', { type_name: 'cluster', properties: { name: 'Bulk Ring' } });
    assert.equal(ring.status, 201, JSON.stringify(ring.body));
    ids.ring = ring.body.id;
    const consortium = await call('POST', '/consortium/', { name: 'Bulk Consortium' });
    assert.equal(consortium.status, 201, JSON.stringify(consortium.body));
    ids.consortium = consortium.body.id;
    page = await signedInPage(browser, server);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  const count = async (query) => (await call('GET', `/graph/nodes?${new URLSearchParams({ limit: '1', ...query })}`)).headers.get('x-total-count');
  const forms = async () => (await call('GET', `/graph/edges?to_node_id=${ids.ring}&type_name=forms&limit=1`)).headers.get('x-total-count');
  // The dialog's own button, not one of the page's behind it.
  const confirm = async (name) => (await page.waitForSelector(`[role=dialog] ::-p-aria([name="${name}"][role="button"])`)).click();

  test('rows picked across twelve pages join a cluster; the refused ones are named with the server\'s reason', async () => {
    // The reason the server gives for an event forming a cluster.
    const probe = await call('POST', '/graph/edges/bulk', { edges: [{ type_name: 'forms', from_node_id: ids.events[0], to_node_id: ids.ring }] });
    assert.equal(probe.status, 400, JSON.stringify(probe.body));
    const why = probe.body.errors[0].replace(/^edge\[0\]:\s*/, '');
    assert.ok(why.length > 0);

    await goto(page, '/graph/');
    await fill(page, 'Search', 'bulk-');
    await click(page, 'Find');
    await waitText(page, '[role=status]', `${N + EVENTS} nodes`);
    const PAGES = 12;
    for (let p = 1; p <= PAGES; p++) {
      if (p > 1) {
        await click(page, String(p), 'button');
        await page.waitForFunction((n) => document.querySelector('[aria-label="Pages"] [aria-current="page"]')?.textContent === String(n), { timeout: 60000 }, p);
        await page.waitForFunction(() => !document.querySelector('[aria-label="Select this page"]')?.checked, { timeout: 60000 });
      }
      await click(page, 'Select this page', 'checkbox');
      await waitText(page, '[data-testid=bulk-count]', `${(p * 25).toLocaleString('en')} nodes selected`);
    }
    await waitText(page, '[data-testid=selection-scope]', `Select all ${(N + EVENTS).toLocaleString('en')} matching`);
    await select(page, 'Bulk action', 'Add to cluster');
    await pick(page, 'Cluster', 'Bulk Ring', 'Bulk Ring');
    await click(page, 'Apply', 'button');
    await waitText(page, '[role=dialog]', 'Add 300 nodes to a cluster?');
    await waitText(page, '[role=dialog]', 'Bulk Ring');
    await confirm('Add to cluster');
    await noDialog(page);
    await waitText(page, '[data-testid=bulk-summary]', `260 of 300 nodes done; ${EVENTS} failed:`);
    const reasons = await page.$$eval('[data-testid=bulk-failures] [data-reason]', (els) => els.map((e) => e.textContent));
    assert.deepEqual(reasons, [why]);
    await waitText(page, '[data-testid=bulk-failures]', `(${EVENTS} nodes)`);
    await waitText(page, '[data-testid=bulk-failures]', 'and 20 more');
    await screenshot(page, `bulk-cluster-${backend}`);
    assert.deepEqual(await axeViolations(page), []);
    assert.equal(await forms(), '260');
    // The selection ends with the action.
    await waitText(page, '[data-testid=bulk-count]', 'No node selected');
    assert.deepEqual(page.errors, []);
  });

  test('every node a filter matches, across 45 pages, is re-marked and then archived; the read happens first, so none is skipped', async () => {
    // "bulk-4" matches bulk-4, bulk-40…49, bulk-400…499 and bulk-4000…4999.
    const MATCH = 1 + 10 + 100 + 1000;
    await goto(page, '/graph/');
    await fill(page, 'Search', 'bulk-4');
    await select(page, 'TLP', 'green');
    await click(page, 'Find');
    await waitText(page, '[role=status]', `${MATCH} nodes`);
    await click(page, 'Select this page', 'checkbox');
    await click(page, `Select all ${MATCH.toLocaleString('en')} matching`, 'button');
    await waitText(page, '[data-testid=selection-scope]', `All ${MATCH.toLocaleString('en')} matching nodes are selected.`);
    await waitText(page, '[data-testid=bulk-count]', `${MATCH.toLocaleString('en')} nodes selected`);
    await select(page, 'Bulk action', 'Change TLP');
    await select(page, 'New TLP', 'amber');
    await click(page, 'Apply', 'button');
    await waitText(page, '[role=dialog]', `Change the TLP of ${MATCH.toLocaleString('en')} nodes?`);
    await confirm('Set TLP amber');
    await noDialog(page);
    // Progress shows while it runs.
    await waitText(page, '[data-testid=bulk-progress]', 'done');
    await screenshot(page, `bulk-progress-${backend}`);
    await page.waitForSelector('[data-testid=bulk-summary]', { timeout: 600000 });
    await waitText(page, '[data-testid=bulk-summary]', `${MATCH.toLocaleString('en')} of ${MATCH.toLocaleString('en')} nodes done.`);
    // The list reads again: nothing green matches now.
    await waitText(page, '[role=status]', '0 nodes');
    assert.equal(await count({ q: 'bulk-4', tlp: 'green' }), '0');
    assert.equal(await count({ q: 'bulk-4', tlp: 'amber' }), String(MATCH));
    assert.equal(await count({ tlp: 'green' }), String(N - MATCH));

    // The same nodes, now amber, archived.
    await select(page, 'TLP', 'amber');
    await waitText(page, '[role=status]', `${MATCH} nodes`);
    await click(page, 'Select this page', 'checkbox');
    await click(page, `Select all ${MATCH.toLocaleString('en')} matching`, 'button');
    await select(page, 'Bulk action', 'Archive');
    await click(page, 'Apply', 'button');
    await waitText(page, '[role=dialog]', `Archive ${MATCH.toLocaleString('en')} nodes?`);
    await confirm(`Archive ${MATCH.toLocaleString('en')} nodes`);
    await page.waitForSelector('[data-testid=bulk-summary]', { timeout: 600000 });
    await waitText(page, '[data-testid=bulk-summary]', `${MATCH.toLocaleString('en')} of ${MATCH.toLocaleString('en')} nodes done.`);
    await waitText(page, '[role=status]', '0 nodes');
    assert.equal(await count({ q: 'bulk-4', archived: 'true' }), String(MATCH));
    assert.equal(await count({ q: 'bulk-' }), String(N - MATCH + EVENTS));
    assert.deepEqual(page.errors, []);
  });

  test('a page of nodes is shared into a consortium picked by name', async () => {
    await goto(page, '/graph/');
    await fill(page, 'Search', 'bulk-2');
    await click(page, 'Find');
    await waitText(page, '[role=status]', `${1 + 10 + 100 + 1000} nodes`);
    await click(page, 'Select this page', 'checkbox');
    await select(page, 'Bulk action', 'Share into consortium');
    await pick(page, 'Consortium', 'Bulk', 'Bulk Consortium');
    await click(page, 'Apply', 'button');
    await waitText(page, '[role=dialog]', 'Share 25 nodes into a consortium?');
    await waitText(page, '[role=dialog]', 'Bulk Consortium');
    await confirm('Share');
    await waitText(page, '[data-testid=bulk-summary]', '25 of 25 nodes done.');
    const d = await call('GET', `/consortium/${ids.consortium}/deliveries/`);
    assert.equal(d.status, 200, JSON.stringify(d.body));
    assert.equal(JSON.stringify(d.body).match(/"node_id"/g)?.length ?? 0, 25, JSON.stringify(d.body).slice(0, 500));
    assert.deepEqual(page.errors, []);
  });

  test('the rows of a query\'s answer take bulk actions: every row re-marked, three picked rows clustered', async () => {
    const MATCH = 1 + 10 + 100 + 1000;
    await goto(page, '/query/');
    await typeQuery(page, 'hbi.value ~= "bulk-3" limit 5000');
    await waitText(page, '[data-testid=parse-verdict]', 'valid query');
    await click(page, 'Run');
    await waitText(page, '[data-testid=query-summary]', `${MATCH} nodes`);
    await click(page, 'Select every row', 'checkbox');
    await waitText(page, '[data-testid=bulk-count]', `${MATCH.toLocaleString('en')} nodes selected`);
    await select(page, 'Bulk action', 'Change TLP');
    await select(page, 'New TLP', 'red');
    await click(page, 'Apply', 'button');
    await waitText(page, '[role=dialog]', `Change the TLP of ${MATCH.toLocaleString('en')} nodes?`);
    await confirm('Set TLP red');
    await page.waitForSelector('[data-testid=bulk-summary]', { timeout: 600000 });
    await waitText(page, '[data-testid=bulk-summary]', `${MATCH.toLocaleString('en')} of ${MATCH.toLocaleString('en')} nodes done.`);
    assert.equal(await count({ q: 'bulk-3', tlp: 'red' }), String(MATCH));

    const before = Number(await forms());
    const first = await page.$$eval('[data-testid=result-table] tbody tr[aria-rowindex]', (rows) => rows.slice(0, 3).map((r) => r.querySelector('a').textContent));
    for (const name of first) await click(page, `Select ${name}`, 'checkbox');
    await waitText(page, '[data-testid=bulk-count]', '3 nodes selected');
    await select(page, 'Bulk action', 'Add to cluster');
    await pick(page, 'Cluster', 'Bulk Ring', 'Bulk Ring');
    await click(page, 'Apply', 'button');
    await confirm('Add to cluster');
    await waitText(page, '[data-testid=bulk-summary]', '3 of 3 nodes done.');
    assert.equal(Number(await forms()), before + 3);
    await screenshot(page, `bulk-query-${backend}`);
    assert.deepEqual(page.errors, []);
  });

  test('pickers find the object on the server: an insight among 120, a campaign, a cluster and a consortium for an action', async () => {
    for (let i = 0; i < 120; i++) {
      const r = await call('POST', '/insight/', { title: `Weekly report ${i}`, report: 'r', query: 'hbi' });
      assert.equal(r.status, 201, JSON.stringify(r.body));
      if (i === 7) ids.insight = r.body.id;
    }
    const campaign = await call('POST', '/campaign/', { name: 'Picker Campaign' });
    assert.equal(campaign.status, 201, JSON.stringify(campaign.body));
    // The insight list's first page holds the 50 newest; "Weekly report 7" is
    // found only by the server's search.
    await goto(page, `/campaigns/${campaign.body.id}/`);
    await waitText(page, 'h1', 'Picker Campaign');
    await pick(page, 'Insight', 'Weekly report 7', 'Weekly report 7 ·');
    await click(page, 'Link insight');
    await waitText(page, '[data-testid=linked-insights]', 'Weekly report 7');
    const got = await call('GET', `/campaign/${campaign.body.id}/`);
    assert.deepEqual(got.body.insights.map((i) => i.id), [ids.insight]);
    await screenshot(page, `picker-insight-${backend}`);
    assert.deepEqual(await axeViolations(page), []);

    // An automation action's target is picked, and named in the statement by its id.
    await goto(page, '/query/');
    await typeQuery(page, 'hbi.value = "bulk-5.bin"');
    for (const [action, label, text, match, id] of [
      ['Link to campaign', 'Campaign', 'Picker', 'Picker Campaign', campaign.body.id],
      ['Link to cluster', 'Cluster', 'Bulk Ring', 'Bulk Ring', ids.ring],
      ['Share with consortium', 'Consortium', 'Bulk', 'Bulk Consortium', ids.consortium],
    ]) {
      await select(page, 'Automation action', action);
      await pick(page, label, text, match);
      await click(page, 'Use action');
      await page.waitForFunction((id) => document.querySelector('[data-testid=nqql-editor]').textContent.includes(`."${id}" {`), { timeout: 60000 }, id);
      await waitText(page, '[data-testid=parse-verdict]', 'valid automation');
    }
    const editor = await page.$eval('[data-testid=nqql-editor]', (e) => e.textContent);
    assert.equal(editor, `auto.share_consortium."${ids.consortium}" { hbi.value = "bulk-5.bin" }`);
    assert.deepEqual(page.errors, []);
  });
});
