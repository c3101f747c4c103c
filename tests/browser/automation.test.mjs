// The automation runs page against the real routes, on each database: a run
// started by an automation statement, runs with their status, counters and
// error, the list refreshed while a run is in flight, and dismissal of one
// run and of every finished one.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, axeViolations, backends, click, goto, launch, screenshot, select, signedInPage, sql, waitText } from './harness.mjs';

for (const backend of backends()) describe(`automation runs page on ${backend}`, () => {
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

  test('runs show their progress and finished ones are dismissed', async () => {
    const q = (text) => sql(server, text).trim();
    const node = await call('POST', '/graph/nodes', { type_name: 'hbi', properties: { value: 'd'.repeat(32), hash_type: 'md5' } });
    assert.equal(node.status, 201, JSON.stringify(node.body));
    assert.equal((await call('PUT', '/enrichment/config/', { enrichment_enabled: true })).status, 200);
    const started = await call('POST', '/graph/query', { query: 'auto.enrich { hbi }' });
    assert.equal(started.status, 200, JSON.stringify(started.body));
    assert.equal(started.body.automation.executed, true, JSON.stringify(started.body));

    const tenant = q("SELECT user_tenant FROM users WHERE email = 'ops@example.com'");
    const actor = q("SELECT id FROM users WHERE email = 'ops@example.com'");
    const insert = (id, at, status, error) =>
      sql(
        server,
        'INSERT INTO automation_runs (id, created_at, updated_at, action, trigger, run_status, total_nodes, completed_nodes, ' +
          `failed_nodes, error_message, automation_run_org, automation_run_actor) VALUES ('${id}', '${at}', '${at}', 'submit', ` +
          `'query', '${status}', 3, 1, 2, ${error ? `'${error}'` : 'NULL'}, '${tenant}', '${actor}')`,
      );
    const failed = '30000000-0000-4000-8000-000000000001';
    const running = '30000000-0000-4000-8000-000000000002';
    insert(failed, '2026-01-01T00:00:01Z', 'failed', 'triage submit returned HTTP 503 (2 nodes failed)');
    insert(running, '2026-01-01T00:00:02Z', 'running', '');

    const page = await signedInPage(browser, server);
    await goto(page, '/automation/runs/');
    await waitText(page, 'h1', 'Automation runs');
    await waitText(page, '[data-testid=automation-runs]', 'Enrich IOCs');
    await waitText(page, `[data-testid=status-${failed}]`, 'failed');
    await waitText(page, `[data-testid=progress-${failed}]`, '1 done, 2 failed of 3');
    await waitText(page, '[data-testid=automation-runs]', 'triage submit returned HTTP 503 (2 nodes failed)');
    await waitText(page, `[data-testid=status-${running}]`, 'running');
    await screenshot(page, `automation-runs-${backend}`);
    assert.deepEqual(await axeViolations(page), []);

    // The page asks again while a run is in flight: its end shows up.
    sql(server, `UPDATE automation_runs SET run_status = 'succeeded', completed_nodes = 3, failed_nodes = 0 WHERE id = '${running}'`);
    await waitText(page, `[data-testid=status-${running}]`, 'succeeded');
    await waitText(page, `[data-testid=progress-${running}]`, '3 done, 0 failed of 3');

    // One dismissed, then every finished one; a run back in flight stays.
    // The failed run is the oldest: the last of the list.
    const buttons = await page.$$('[aria-label^="Dismiss run Submit samples to sandbox"]');
    await buttons[buttons.length - 1].click();
    await page.waitForFunction((id) => !document.querySelector(`[data-testid=status-${id}]`), {}, failed);
    assert.notEqual(q(`SELECT dismissed_at FROM automation_runs WHERE id = '${failed}'`), '');
    sql(server, `UPDATE automation_runs SET run_status = 'queued' WHERE id = '${running}'`);
    await page.reload();
    await waitText(page, `[data-testid=status-${running}]`, 'queued');
    await click(page, 'Dismiss all finished');
    await click(page, 'Yes, dismiss them');
    await page.waitForFunction(() => !document.querySelector('[data-testid=automation-runs]')?.textContent?.includes('Enrich IOCs'));
    await waitText(page, `[data-testid=status-${running}]`, 'queued');
    assert.equal(q("SELECT count(*) FROM automation_runs WHERE dismissed_at IS NULL"), '1');

    // The query page's picker puts the action with one of its sources around
    // the query; running it starts the run.
    await goto(page, '/query/');
    await select(page, 'Automation action', 'Enrich IOCs');
    await select(page, 'Source', 'ip-api');
    await click(page, 'Use action');
    await click(page, 'Run');
    await click(page, 'Run automation');
    await waitText(page, '[data-testid=query-summary]', '"executed":true');
    const listed = await call('GET', '/automation/runs/');
    assert.ok(listed.body.runs.some((r) => r.action === 'enrich' && JSON.stringify(r.args) === '["ip-api"]'), JSON.stringify(listed.body));
  });
});
