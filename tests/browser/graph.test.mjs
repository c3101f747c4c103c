// The graph pages in the browser: nodes and an edge made from the tenant's
// types, found in the drawn neighbourhood; the list's filters; a node's page.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, backends, axeViolations, choose, click, drawn, fill, goto, launch, noDialog, screenshot, signedInPage, select, waitText } from './harness.mjs';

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

  // The form control labelled `label` (its required mark left out).
  const control = (label) =>
    page.waitForFunction(
      (l) => [...document.querySelectorAll('input, select')].find((i) => i.labels?.[0]?.textContent.replace(/[\s*]+$/, '') === l),
      { timeout: 60000 },
      label,
    );

  // Fills the new-node form (`type` as the list names it); `more` is chosen
  // after a first try with `fields` alone, which names each of them missing.
  async function newNode(type, fields, tlp, more = {}) {
    await goto(page, '/graph/');
    await click(page, 'New node');
    await select(page, 'Node type', type);
    if (tlp) await select(page, 'TLP level', tlp);
    for (const [k, v] of Object.entries(fields)) await fill(page, k, v);
    await click(page, 'Create');
    if (Object.keys(more).length) {
      // Every missing field is named at once, on its field, before anything is sent.
      for (const k of Object.keys(more)) {
        await page.waitForFunction((k) => {
          const input = [...document.querySelectorAll('input, select')].find((i) => i.labels?.[0]?.textContent.replace(/[\s*]+$/, '') === k);
          return input?.getAttribute('aria-invalid') === 'true' && document.getElementById(input.getAttribute('aria-describedby'))?.textContent.includes(`${k} is required`);
        }, { timeout: 60000 }, k);
      }
      for (const [k, v] of Object.entries(more)) await (await control(k)).select(v);
      await click(page, 'Create');
    }
    await page.waitForFunction(() => /^\/graph\/nodes\/[0-9a-f-]{36}\/$/.test(location.pathname), { timeout: 60000 });
    await waitText(page, 'h1', Object.values(fields)[0]);
    return page.evaluate(() => location.pathname.split('/')[3]);
  }

  test('the new-node form follows the server rules: required marks, choices, every missing field at once', async () => {
    await goto(page, '/graph/');
    await click(page, 'New node');
    await select(page, 'Node type', 'Nbi');
    const fields = await page.$$eval('[role=dialog] input:not([type=hidden]), [role=dialog] select', (els) =>
      els.map((e) => ({ label: e.labels?.[0]?.textContent ?? '', tag: e.tagName, options: e.tagName === 'SELECT' ? [...e.options].map((o) => o.value) : [] })),
    );
    const value = fields.find((f) => f.label.startsWith('Value'));
    const kind = fields.find((f) => f.label.startsWith('Indicator type'));
    assert.match(value.label, /\*$/);
    assert.match(kind.label, /\*$/);
    assert.deepEqual([kind.tag, kind.options], ['SELECT', ['', 'ip', 'domain', 'url', 'email', 'cidr']]);
    assert.equal(fields.some((f) => f.label.includes('_')), false);
    let sent = 0;
    const count = (r) => r.method() === 'POST' && r.url().endsWith('/api/v1/graph/nodes') && sent++;
    page.on('request', count);
    await click(page, 'Create');
    await waitText(page, '[role=dialog]', 'Value is required');
    await waitText(page, '[role=dialog]', 'Indicator type is required');
    assert.equal(sent, 0);
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, 'new-node-form');
    page.off('request', count);
    await page.keyboard.press('Escape');
    await noDialog(page);
  });

  test('nodes made from the type definitions (a refused property shown on its field) and an edge are in the drawn neighbourhood', async () => {
    const ring = await newNode('Cluster', { Name: 'Ring Seven' }, 'amber');
    await drawn(page, (g) => g.nodes.length === 1);
    const dropper = await newNode('Hbi', { Value: 'dropper.exe' }, '', { 'Hash type': 'sha256' });
    await click(page, 'New edge');
    await select(page, 'Edge type', 'forms — An indicator belongs to a threat cluster');
    await fill(page, 'Find node', 'Ring');
    await select(page, 'Other node', 'Ring Seven (cluster)');
    await click(page, 'Create edge');
    const g = await drawn(page, (g) => g.edges.length === 1);
    assert.deepEqual(new Set(g.nodes), new Set([dropper, ring]));
    const edges = await server.client().then((call) => call('GET', `/graph/edges?from_node_id=${dropper}`));
    assert.deepEqual(g.edges, edges.body.map((e) => e.id));
    await screenshot(page, 'graph-node');
    assert.deepEqual(await axeViolations(page), []);
    // Hiding the edge type leaves the node alone in the drawing.
    await choose(page, 'forms');
    await drawn(page, (g) => g.nodes.length === 1 && g.edges.length === 0);

    // The cluster's own page draws the same edge, from the other end, with its TLP.
    await goto(page, `/graph/nodes/${ring}/`);
    await drawn(page, (g) => g.nodes.length === 2 && g.edges.length === 1);
    await waitText(page, '[data-testid=provenance]', 'user');
    assert.deepEqual(page.foreign, []);
    assert.deepEqual(page.errors, []);
  });

  test('the node list filters by type, TLP and search text', async () => {
    await goto(page, '/graph/');
    await waitText(page, '[role=status]', '2 nodes');
    await select(page, 'TLP', 'amber');
    await waitText(page, '[role=status]', '1 nodes');
    await waitText(page, '[data-testid=node-table]', 'Ring Seven');
    await screenshot(page, 'graph');
    assert.deepEqual(await axeViolations(page), []);
    await goto(page, '/graph/');
    await fill(page, 'Search', 'dropper');
    await click(page, 'Find');
    await waitText(page, '[role=status]', '1 nodes');
    await waitText(page, '[data-testid=node-table]', 'dropper.exe');
  });

  test('over 20,000 nodes the list counts, narrows and pages on the server, one page at a time', async () => {
    const call = await server.client();
    const N = 20000;
    const RED = 62;
    for (let start = 0; start < N; start += 1000) {
      const nodes = [];
      for (let i = start; i < start + 1000; i++) {
        nodes.push({ type_name: 'hbi', tlp: i < RED ? 'red' : 'green', properties: { value: `scale-${i}.bin`, hash_type: 'md5' } });
      }
      const r = await call('POST', '/graph/bulk', { nodes });
      assert.equal(r.status, 201, JSON.stringify(r.body).slice(0, 300));
    }
    const lists = [];
    const seen = (r) => r.url().includes('/api/v1/graph/nodes?') && lists.push(r);
    page.on('response', seen);
    await goto(page, '/graph/');
    await fill(page, 'Search', 'scale-');
    await click(page, 'Find');
    await waitText(page, '[role=status]', `${N} nodes`);
    await select(page, 'TLP', 'red');
    await waitText(page, '[role=status]', `${RED} nodes`);
    const rowsOf = () => page.$$eval('[data-testid=node-table] tbody tr td:has(a)', (tds) => tds.map((td) => td.textContent));
    const first = await rowsOf();
    assert.equal(first.length, 25);
    // The second page is the server's next 25, none of the first; the third the last 12.
    await click(page, '2', 'button');
    await page.waitForFunction((was) => {
      const td = document.querySelector('[data-testid=node-table] tbody tr td:has(a)');
      return td && !was.includes(td.textContent);
    }, { timeout: 60000 }, first);
    const second = await rowsOf();
    assert.equal(second.length, 25);
    assert.deepEqual(second.filter((v) => first.includes(v)), []);
    await click(page, '3', 'button');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=node-table] tbody tr').length === 12, { timeout: 60000 });
    page.off('response', seen);
    for (const r of lists) {
      const body = await r.json();
      assert.ok(body.length <= 25, `a list answer held ${body.length} nodes: ${r.url()}`);
    }
    assert.ok(lists.some((r) => r.url().includes('offset=25')));
  });

  test('a node edited shows the change in its log; archived it is marked, deleted it leaves the list', async () => {
    const id = await newNode('Hbi', { Value: 'edit-me.exe' }, '', { 'Hash type': 'md5' });
    await click(page, 'Edit');
    await fill(page, 'hash_type', 'sha1');
    await fill(page, 'Note', 'seen twice');
    await click(page, 'Save');
    await noDialog(page);
    await waitText(page, '[data-testid=properties]', 'sha1');
    await waitText(page, '[data-testid=properties]', 'seen twice');
    await waitText(page, '[data-testid=change-log]', 'hash_type');
    await click(page, 'Archive');
    await waitText(page, 'main', 'archived');
    await goto(page, `/graph/nodes/${id}/`);
    // An archived node offers no more writing.
    assert.equal(await page.$('::-p-aria([name="Edit"][role="button"])'), null);
    const call = await server.client();
    const other = await call('POST', '/graph/nodes', { type_name: 'cluster', properties: { name: 'Doomed' } });
    page = await signedInPage(browser, server);
    await goto(page, `/graph/nodes/${other.body.id}/`);
    await waitText(page, 'h1', 'Doomed');
    page.once('dialog', (d) => d.accept());
    await click(page, 'Delete');
    await page.waitForFunction(() => location.pathname === '/graph/', { timeout: 60000 });
    await waitText(page, '[role=status]', 'nodes');
    assert.equal(await page.$('::-p-text(Doomed)'), null);
  });
});
