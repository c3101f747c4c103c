// Sharing on the pages against the real routes, on each database: a node
// shared from its page and taken back in its undo window, and the share
// requests waiting on the organisation's cluster approved (staging the share,
// which the deliveries show) and rejected on the consortium's page.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { Server, backends, click, goto, launch, screenshot, select, signedInPage, waitText } from './harness.mjs';

// One statement on the server's database.
function sql(server, text) {
  if (server.db) {
    return execFileSync('psql', ['-h', '127.0.0.1', '-p', process.env.NQ_TEST_PG_PORT, '-U', 'nqtest', '-d', server.db, '-At', '-c', text], { encoding: 'utf8' }).trim();
  }
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', path.join(server.dir, 'nq.db'), text], { encoding: 'utf8' }).trim();
}

for (const backend of backends()) describe(`sharing pages on ${backend}`, () => {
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

  test('a share is taken back in its window, and share requests are approved and rejected', async () => {
    const me = await call('GET', '/profile/');
    const tenant = me.body.edges.tenant.id;
    const made = await call('POST', '/consortium/', { name: 'Share Ring' });
    assert.equal(made.status, 201, JSON.stringify(made.body));
    const consortium = made.body.id;
    const node = await call('POST', '/graph/nodes', { type_name: 'hbi', properties: { value: 'aa11', hash_type: 'sha256' } });
    assert.equal(node.status, 201, JSON.stringify(node.body));
    const other = await call('POST', '/graph/nodes', { type_name: 'hbi', properties: { value: 'bb22', hash_type: 'sha256' } });
    const cluster = await call('POST', '/cluster/', { name: 'Ours' });
    assert.equal(cluster.status, 201, JSON.stringify(cluster.body));

    // From the node's page: shared, then undone before it is sent.
    const page = await signedInPage(browser, server);
    await goto(page, `/graph/nodes/${node.body.id}/`);
    await click(page, 'Share to consortium');
    await select(page, 'Consortium', 'Share Ring');
    await click(page, 'Share', 'button');
    await waitText(page, '[data-testid=share-staged]', 'unless you undo it');
    // The undo window is five seconds: nothing slow comes between.
    await click(page, 'Undo');
    await waitText(page, '[data-testid=share-undone]', 'nothing was sent');
    await screenshot(page, `node-share-${backend}`);

    // Two requests wait on the organisation's cluster.
    const future = new Date(Date.now() + 86400000).toISOString();
    for (const [id, n] of [['00000000-0000-4000-8000-0000000005a1', node.body.id], ['00000000-0000-4000-8000-0000000005a2', other.body.id]]) {
      sql(server, `INSERT INTO consortium_share_requests (id, created_at, updated_at, tlp, archived, requester_tenant_id, node_id, cluster_id, consortium_id, request_status, expires_at) VALUES ('${id}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'white', (1=0), '${tenant}', '${n}', '${cluster.body.id}', '${consortium}', 'pending', '${future}')`);
    }
    await goto(page, `/consortium/${consortium}/`);
    await waitText(page, '[data-testid=share-approvals]', node.body.id);
    await click(page, `Approve the share of ${node.body.id}`);
    await waitText(page, '[data-testid=share-staged]', 'unless you undo it');
    // The staged share is among the organisation's deliveries.
    await waitText(page, '[data-testid=deliveries-table]', 'staged');
    await waitText(page, '[data-testid=delivery-counts]', '1 waiting');
    await screenshot(page, `consortium-share-${backend}`);
    await click(page, `Reject the share of ${other.body.id}`);
    await waitText(page, 'main', 'No share waits for your approval.');
    assert.equal(sql(server, "SELECT request_status FROM consortium_share_requests ORDER BY id"), 'approved\nrejected');
    assert.deepEqual((await call('GET', '/approvals/')).body, { requests: [], count: 0 });
    assert.deepEqual(page.foreign, []);
    assert.deepEqual(page.errors, []);
  });
});
