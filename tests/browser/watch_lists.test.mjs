// Watch lists on the pages against the real routes, on each database: a list
// posted on the consortium's page (a refused expression shows the server's
// text and a mark where it points), the matches of the organisation's new
// nodes in the bell and the inbox, dismissed one and then all, and the list
// closed by its creator.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, axeViolations, backends, click, fill, goto, launch, noDialog, screenshot, signedInPage, waitText } from './harness.mjs';

for (const backend of backends()) describe(`watch-list pages on ${backend}`, () => {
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

  // Waits until the organisation has `n` undismissed matches.
  async function matches(n) {
    for (const end = Date.now() + 60000; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
      const r = await call('GET', '/notifications/');
      if (r.status === 200 && r.body.length === n) return r.body;
    }
    throw new Error(`never ${n} matches: ${JSON.stringify((await call('GET', '/notifications/')).body)}`);
  }

  test('a list is posted, its matches dismissed, and it is closed', async () => {
    const made = await call('POST', '/consortium/', { name: 'Watch Ring' });
    assert.equal(made.status, 201, JSON.stringify(made.body));
    const consortium = made.body.id;
    const page = await signedInPage(browser, server);
    await goto(page, `/consortium/${consortium}/`);
    await waitText(page, 'main', 'No watch list has been posted to this consortium.');

    // Refused: the server's text, and the mark under the quote it points at.
    await fill(page, 'Title', 'Evil hosts');
    await fill(page, 'Expression', 'value = "evil');
    await click(page, 'Post watch list', 'button');
    await waitText(page, '[data-testid=error]', 'invalid query expression: unterminated string literal at position 8');
    await waitText(page, '[data-testid=expression-mark]', '        ^');
    await screenshot(page, `watch-list-refused-${backend}`);

    await fill(page, 'Expression', 'value CONTAINS "evil"');
    await click(page, 'Post watch list', 'button');
    await waitText(page, '[data-testid=watch-lists]', 'value CONTAINS "evil"');
    await waitText(page, '[data-testid=watch-lists]', 'active');
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, `watch-lists-${backend}`);

    // Two new nodes match; a third does not.
    for (const value of ['evil-one', 'evil-two', 'plain']) {
      const n = await call('POST', '/graph/nodes', { type_name: 'hbi', properties: { value, hash_type: 'sha256' } });
      assert.equal(n.status, 201, JSON.stringify(n.body));
    }
    const rows = await matches(2);
    await goto(page, '/notifications/');
    await waitText(page, '[data-testid=watch-matches]', 'Evil hosts');
    await waitText(page, '[data-testid=bell-count]', '2');
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, `watch-matches-${backend}`);
    await click(page, 'Dismiss the match of Evil hosts', 'button');
    await matches(1);
    await waitText(page, '[data-testid=bell-count]', '1');
    await click(page, 'Dismiss all matches', 'button');
    await click(page, 'Yes, dismiss all', 'button');
    await noDialog(page);
    await waitText(page, 'main', "No node of your organisation has matched a consortium's watch list.");
    assert.deepEqual(await matches(0), []);
    assert.equal(rows[0].edges.bolo.title, 'Evil hosts');

    // Closed by its creator.
    await goto(page, `/consortium/${consortium}/`);
    await click(page, 'Close Evil hosts', 'button');
    await click(page, 'Yes, close it', 'button');
    await noDialog(page);
    await waitText(page, '[data-testid=watch-lists]', 'closed');
    const lists = await call('GET', `/consortium/${consortium}/bolo/`);
    assert.equal(lists.body[0].status, 'closed');
    assert.deepEqual(page.foreign, []);
    assert.deepEqual(page.errors, []);
  });
});
