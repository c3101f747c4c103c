// The detection pages in the browser against the real routes, on each
// database: detections imported through a connector and the generic route
// counted and listed in the rule feed by engine, the connectors' import
// addresses, and a watch query made, refused, run (its found nodes drawn),
// disabled and published into a consortium.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, axeViolations, backends, click, drawn, fill, goto, launch, screenshot, select, signedInPage, sql, waitText } from './harness.mjs';

for (const backend of backends()) describe(`detection pages on ${backend}`, () => {
  let server;
  let browser;
  let call;
  let page;
  before(async () => {
    server = await Server.start(backend);
    browser = await launch();
    call = await server.client();
    page = await signedInPage(browser, server);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('new detections and the rule feed by engine', async () => {
    for (const [rule, engine, content] of [['Packed loader', 'YARA', 'rule packed { condition: true }'], ['Odd logon', 'sigma', 'title: odd logon']]) {
      const r = await call('POST', '/detection/import/', {
        rule_name: rule, engine, content, source_system: 'lab',
        matches: [{ type: 'nbi', indicator_type: 'domain', value: `${engine.toLowerCase()}.evil.test` }],
      });
      assert.equal(r.status, 201, JSON.stringify(r.body));
    }
    const splunk = await call('POST', '/detection/import/splunk/', { search_name: 'Beacon', result: { dest_ip: '10.3.3.3' } });
    assert.equal(splunk.status, 201, JSON.stringify(splunk.body));

    // Detections are stored green; the administrator is cleared for white.
    await sql(server, "UPDATE graph_nodes SET tlp = 'white' WHERE type_name = 'detection'");
    await goto(page, '/detections/');
    await waitText(page, 'h1', 'Detections');
    await waitText(page, '[data-testid=since-count]', '3 detections since');
    await waitText(page, '[data-testid=rules]', 'Packed loader');
    await waitText(page, '[data-testid=rule-count]', '2 rules');
    await fill(page, 'Source', 'splunk');
    await waitText(page, '[data-testid=since-count]', '1 detection since');
    await select(page, 'Engine', 'yara');
    await waitText(page, '[data-testid=rule-count]', '1 rule');
    await waitText(page, '[data-testid=rules]', 'YARA');
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, `detections-${backend}`);

    await goto(page, '/detections/connectors/');
    await waitText(page, '[data-testid=connectors]', '/api/v1/detection/import/google-secops/');
    await waitText(page, '[data-testid=connectors]', 'IBM QRadar');
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(page.errors, []);
  });

  test('a watch query is made, run, disabled and published', async () => {
    const made = await call('POST', '/consortium/', { name: 'Hunt Ring' });
    assert.equal(made.status, 201, JSON.stringify(made.body));
    for (const value of ['a1', 'a2']) {
      const n = await call('POST', '/graph/nodes', { type_name: 'hbi', properties: { value, hash_type: 'md5' } });
      assert.equal(n.status, 201, JSON.stringify(n.body));
    }
    await goto(page, '/detections/watch-queries/');
    await waitText(page, 'main', 'No watch query yet.');

    await fill(page, 'Name', 'Every hash');
    await fill(page, 'Query (nqql)', 'hbi');
    await fill(page, 'Action on matches', 'nope');
    await click(page, 'Create watch query', 'button');
    await waitText(page, '[data-testid=error]', 'unknown action "nope"');
    await fill(page, 'Action on matches', ' ');
    await click(page, 'Create watch query', 'button');
    await waitText(page, '[data-testid=watch-queries]', 'Every hash');

    await click(page, 'Run Every hash', 'button');
    await waitText(page, '[data-testid=run-count]', '2 nodes found');
    await drawn(page, (g) => g.nodes.length === 2);
    await waitText(page, '[data-testid=watch-queries]', '2 / 2');
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, `watch-query-run-${backend}`);

    await click(page, 'Disable Every hash', 'button');
    await waitText(page, '[data-testid=watch-queries]', 'disabled');
    await click(page, 'Enable Every hash', 'button');
    await page.waitForFunction(() => !document.querySelector('[data-testid=watch-queries]').textContent.includes('disabled'), { timeout: 60000 });

    // Its text is no watch-list expression: the server refuses to publish it.
    await click(page, 'Publish Every hash', 'button');
    await click(page, 'Hunt Ring', 'checkbox');
    await click(page, 'Publish', 'button');
    await waitText(page, '[data-testid=error]', 'invalid query expression');
    const lists = await call('GET', `/consortium/${made.body.id}/bolo/`);
    assert.deepEqual(lists.body, []);
    assert.deepEqual(page.errors, []);
  });
});
