// The query console and the imports in the browser, for a member who may write
// and for one who may only read.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Server, backends, axeViolations, choose, click, drawn, fill, goto, launch, noDialog, pick, screenshot, select, signedInPage, typeQuery, waitText } from './harness.mjs';

for (const backend of backends()) describe(`on ${backend}`, () => {
  let server;
  let browser;
  let page;
  let ids;
  const reader = { email: 'reader@example.com', password: 'Reader-Pass-42' };
  before(async () => {
    server = await Server.start(backend);
    browser = await launch();
    const call = await server.client();
    const mk = async (t, p) => (await call('POST', '/graph/nodes', { type_name: t, properties: p })).body.id;
    ids = { a: await mk('hbi', { value: 'a.dll', hash_type: 'md5' }), c: await mk('hbi', { value: 'c.dll', hash_type: 'md5' }), ring: await mk('cluster', { name: 'Ring' }) };
    for (const from of [ids.a, ids.c]) {
      const e = await call('POST', '/graph/edges', { type_name: 'forms', from_node_id: from, to_node_id: ids.ring });
      assert.equal(e.status, 201, JSON.stringify(e.body));
    }
    // A member who may only read, signed up through an invitation.
    const inv = await call('POST', '/org/members/invite/', { email: reader.email, role_type: 'operator', sub_roles: ['org_read'] });
    assert.equal(inv.status, 201, JSON.stringify(inv.body));
    const reg = await fetch(`${server.origin}/api/v1/register/`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer none' },
      body: JSON.stringify({ email: reader.email, username: 'reader', password: reader.password, invite_token: inv.body.invite_token }),
    });
    assert.equal(reg.status, 201, await reg.text());
    page = await signedInPage(browser, server);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('a 2-hop query answers a table and a drawing; a syntax error is marked where the parser says', async () => {
    await goto(page, '/query/');
    const runAt = async () => (await (await page.waitForSelector('::-p-aria([name="Run"][role="button"])')).boundingBox()).y;
    const before = await runAt();
    await typeQuery(page, 'hbi limit x');
    await waitText(page, '[data-testid=parse-verdict]', 'limit requires a number (at 4)');
    // The verdict arrives in a line kept for it: nothing under the pointer moves.
    assert.equal(await runAt(), before);
    // The mark covers the text at the byte offset the parse route gave.
    const marked = await page.waitForSelector('.cm-lintRange-error');
    assert.equal(await marked.evaluate((e) => e.textContent), 'limit');

    await typeQuery(page, 'hbi.value = "a.dll" > +forms > cluster < +forms < hbi');
    await waitText(page, '[data-testid=parse-verdict]', 'valid query');
    await click(page, 'Run');
    await waitText(page, '[data-testid=query-summary]', '2 nodes, 2 edges');
    const rows = await page.$$eval('[data-testid=result-table] tbody tr', (r) => r.map((x) => x.querySelector('td:has(a)')?.textContent ?? ''));
    assert.deepEqual(new Set(rows), new Set(['a.dll', 'c.dll']));
    // The drawing follows both edges through the cluster between them.
    const g = await drawn(page, (g) => g.edges.length === 2);
    assert.deepEqual(new Set(g.nodes), new Set(Object.values(ids)));
    await screenshot(page, 'query');
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(page.foreign, []);
    assert.deepEqual(page.errors, []);
  });

  test('the drawing is made once per answer, with a legend; a node page lists its edges and pivots into the console', async () => {
    await goto(page, '/query/');
    await typeQuery(page, 'hbi.value = "a.dll" > +forms > cluster');
    await waitText(page, '[data-testid=parse-verdict]', 'valid query');
    await click(page, 'Run');
    const g = await drawn(page, (g) => g.edges.length === 1);
    await waitText(page, '[data-testid=graph-legend]', 'cluster');
    await waitText(page, '[data-testid=graph-legend]', 'hbi');
    // Typing on leaves the drawing as it is.
    const editor = await page.waitForSelector('[data-testid=nqql-editor]');
    await editor.click();
    await page.keyboard.type(' and hbi');
    await waitText(page, '[data-testid=parse-verdict]', 'valid');
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await page.evaluate(() => window.nqGraph.draws), g.draws);

    // The cluster's page: its two edges in, each with the node at the other end.
    await goto(page, `/graph/nodes/${ids.ring}/`);
    await waitText(page, '[data-testid=relationships]', 'a.dll');
    await waitText(page, '[data-testid=relationships]', 'c.dll');
    await waitText(page, '[data-testid=properties]', 'created');
    await click(page, 'Query from here');
    await page.waitForFunction(() => location.pathname === '/query/', { timeout: 60000 });
    await waitText(page, '[data-testid=parse-verdict]', 'valid query');
    await click(page, 'Run');
    await waitText(page, '[data-testid=result-table]', 'Ring');
    await waitText(page, '[data-testid=result-table]', 'a.dll');
    assert.deepEqual(page.errors, []);
  });

  test('an automation action keeps the query\'s closing clauses, and linking to a cluster goes through a new insight', async () => {
    await goto(page, '/query/');
    await typeQuery(page, 'hbi.value = "a.dll" order by value limit 5');
    await waitText(page, '[data-testid=parse-verdict]', 'valid query');
    await select(page, 'Automation action', 'Link to cluster');
    // The cluster is picked by search; the statement names it by its id.
    await pick(page, 'Cluster', 'Ring', 'Ring ·');
    await click(page, 'Use action');
    const statement = `auto.link_cluster."${ids.ring}" { hbi.value = "a.dll" } order by value limit 5`;
    await page.waitForFunction((t) => document.querySelector('[data-testid=nqql-editor]').textContent === t, { timeout: 60000 }, statement);
    await waitText(page, '[data-testid=parse-verdict]', 'valid automation');
    await click(page, 'Run');
    await click(page, 'Run automation');
    await waitText(page, '[data-testid=query-summary]', '"executed":true');
    await waitText(page, '[data-testid=query-summary]', '"linked":1');
    // The new insight holds the cluster and the matched node, and is linked from the answer.
    const call = await server.client();
    const of = async (id) => (await call('GET', `/graph/nodes/${id}/insights/`)).body.map((i) => i.id);
    const [made] = await of(ids.a);
    assert.ok(made);
    assert.deepEqual(await of(ids.ring), [made]);
    assert.deepEqual(await of(ids.c), []);
    const link = await page.waitForSelector(`[data-testid=query-summary] a[href="/insights/${made}/"]`);
    assert.ok((await link.evaluate((a) => a.textContent)).startsWith(`Link to cluster ${ids.ring}: `));
    assert.deepEqual(page.errors, []);
  });

  test('a saved query with a parameter runs with the value given; a mutation waits for confirmation', async () => {
    await goto(page, '/query/');
    await typeQuery(page, 'hbi.value = $v');
    await fill(page, 'Name', 'by value');
    await click(page, 'Save query');
    // The save is answered before the page is left.
    const call = await server.client();
    for (let i = 0; i < 600; i++) {
      const saved = await call('GET', '/graph/queries');
      if (JSON.stringify(saved.body).includes('by value')) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    await goto(page, '/query/');
    await click(page, 'Saved queries');
    await (await page.waitForSelector('::-p-aria([name="by value"][role="option"])')).click();
    // The list of saved queries closes before anything below it is clicked.
    await page.waitForFunction(() => ![...document.querySelectorAll('[role=listbox]')].some((l) => l.checkVisibility()), { timeout: 60000 });
    await fill(page, '$v', 'c.dll');
    await page.waitForFunction(() => [...document.querySelectorAll('input')].some((i) => i.value === 'c.dll'), { timeout: 60000 });
    await click(page, 'Run');
    await waitText(page, '[data-testid=query-summary]', '1 nodes, 0 edges');
    await waitText(page, '[data-testid=result-table]', 'c.dll');

    await typeQuery(page, 'mutation { hbi.value = "new.dll" hbi.hash_type = "md5" }');
    await waitText(page, '[data-testid=parse-verdict]', 'valid mutation');
    await click(page, 'Run');
    await waitText(page, '.mantine-Modal-title', 'Change the graph?');
    await click(page, 'Cancel');
    await noDialog(page);
    await click(page, 'Run');
    await click(page, 'Run mutation');
    await waitText(page, '[data-testid=query-summary]', 'created');
    // The dialog's closing moves the focus back to the Run button: the editor
    // is typed into once it is gone.
    await noDialog(page);
    // Cancelled, nothing ran: the one run made one node.
    await typeQuery(page, 'count hbi.value = "new.dll"');
    await waitText(page, '[data-testid=parse-verdict]', 'valid count');
    await click(page, 'Run');
    await waitText(page, '[data-testid=query-summary]', 'count 1');
  });

  test('a CSV import with one bad row shows the upload progress and that row\'s error; JSON, STIX and text too', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nqdb-csv-'));
    const file = path.join(dir, 'nodes.csv');
    fs.writeFileSync(file, 'type_name,value,hash_type\nhbi,one.exe,md5\n,two.exe,md5\nhbi,three.exe,sha1\n');
    await goto(page, '/graph/import/');
    const input = await page.waitForSelector('input[type=file]');
    await input.uploadFile(file);
    await click(page, 'Upload and import');
    await waitText(page, '[data-testid=import-result]', '2 nodes and 0 edges created');
    await waitText(page, '[data-testid=import-errors]', 'row[3]: type_name is empty');
    const bar = await page.waitForSelector('[data-testid=upload-progress]');
    assert.equal(await bar.evaluate((e) => e.dataset.value), '100');
    await screenshot(page, 'import');
    assert.deepEqual(await axeViolations(page), []);

    // The other kinds of import, each with a small file of its own.
    const cases = [
      ['JSON nodes and edges', 'bulk.json', { nodes: [{ type_name: 'hbi', tlp: 'white', properties: { value: 'bulk.exe', hash_type: 'md5' } }] }, '1 nodes and 0 edges created'],
      ['STIX bundle', 'bundle.json', { type: 'bundle', id: 'bundle--0b4f6c9e-6a3c-4e0e-9d4b-1f2a3b4c5d6e', objects: [] }, '0 nodes and 0 edges created'],
    ];
    for (const [kind, name, content, want] of cases) {
      await goto(page, '/graph/import/');
      await choose(page, kind);
      const f = path.join(dir, name);
      fs.writeFileSync(f, JSON.stringify(content));
      await (await page.waitForSelector('input[type=file]')).uploadFile(f);
      await click(page, 'Upload and import');
      await waitText(page, '[data-testid=import-result]', want);
    }
    await goto(page, '/graph/import/');
    await choose(page, 'Text');
    await fill(page, 'Text to search for indicators', 'beacon to evil-domain.example and 203.0.113.7');
    await click(page, 'Find indicators');
    await waitText(page, '[data-testid=scrape-result]', '203.0.113.7');
    await goto(page, '/graph/pending/');
    await waitText(page, 'main', 'No change waits for your review.');
    await screenshot(page, 'pending-changes');
    assert.deepEqual(await axeViolations(page), []);
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('a member who may only read is offered no writing, and a write shows the server refusal', async () => {
    const p = await signedInPage(browser, server, reader);
    await goto(p, '/graph/');
    await waitText(p, '[data-testid=node-table]', 'Ring');
    await goto(p, `/graph/nodes/${ids.ring}/`);
    await waitText(p, 'h1', 'Ring');
    await drawn(p, (g) => g.nodes.length === 3);
    for (const offered of ['New node', 'Edit', 'New edge', 'Archive', 'Delete']) {
      assert.equal(await p.$(`::-p-aria([name="${offered}"][role="button"])`), null, offered);
    }
    await goto(p, '/graph/import/');
    await waitText(p, 'main', 'Your role does not allow writing to the graph.');
    await goto(p, '/query/');
    await typeQuery(p, 'mutation { hbi.value = "x.dll" hbi.hash_type = "md5" }');
    await waitText(p, '[data-testid=parse-verdict]', 'valid mutation');
    await click(p, 'Run');
    await click(p, 'Run mutation');
    await waitText(p, '[role=alert]', 'write permission required');
    await screenshot(p, 'query-refused');
    assert.deepEqual(p.foreign, []);
  });
});
