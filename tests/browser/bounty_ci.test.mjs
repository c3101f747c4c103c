// Rule CI and consortium bounties on the pages, on each database, against the
// fake code host (tests/fakecodehost/fakecodehost.py): a researcher submits a
// YARA rule and its bounty's page follows the run to its checks, annotations
// and commit, and shows where validation stands; a refused commit shows the
// host's error. On a consortium's page an operator posts a bounty, a member
// organisation's researcher submits a detection (a refused one with the
// check's message, then one that passes with its verdict), and the operator
// approves it, which pays the reward.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { randomUUID } from 'node:crypto';
import {
  ADMIN, Server, addTenant, addUser, axeViolations, backends, click, fill, goto, launch, screenshot, select, signedInPage, sql, waitText,
} from './harness.mjs';
import { startScriptServer } from './fakebroker.mjs';

const codehost = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'fakecodehost', 'fakecodehost.py');
const OPERATOR = { email: 'poster@example.com', password: ADMIN.password };
const RESEARCHER = { email: 'hunter@example.com', password: ADMIN.password };

const run = (name, conclusion, extra = {}) => ({ name, conclusion, start_ms: 0, done_ms: 300, ...extra });

for (const backend of backends()) describe(`rule CI and consortium bounty pages on ${backend}`, () => {
  let server;
  let browser;
  let host;
  let tenant;
  let hunters;
  before(async () => {
    host = await startScriptServer(codehost, 'fake code host');
    const sqlite = backend === 'sqlite' ? ['--sqlite-dsn', 'nq.db'] : [];
    server = await Server.start(backend, ['--test', '--deployment', 'hosted', '--marketplace', ...sqlite],
      { NQDB_YARA_CI_BASE_URL: host.url, NQDB_E2E_YARA_CI_TICK_MS: '100', NQDB_E2E_YARA_CI_LIMIT_MS: '30000' });
    browser = await launch();
    tenant = sql(server, `SELECT user_tenant FROM users WHERE email = '${ADMIN.email}'`).trim();
    hunters = addTenant(server, 'Hunters');
    addUser(server, OPERATOR, 'operator', tenant);
    addUser(server, RESEARCHER, 'researcher', hunters);
    sql(server, `UPDATE tenants SET nqx_balance = 50000 WHERE id = '${tenant}'`);
    // The repository settings take effect at the next start.
    const admin = await server.client();
    const cfg = await admin('PUT', '/admin/config/', { yara_ci_token: 'ghp_browser_token', yara_ci_owner: 'acme', yara_ci_repo: 'rules' });
    assert.equal(cfg.status, 200, JSON.stringify(cfg.body));
    await server.restart();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    host?.stop();
  });

  test('a submitted YARA rule shows its CI run, checks, annotations and commit', async () => {
    await host.control('runs', {
      runs: [
        run('Rules Analysis', 'success', { summary: 'compiles' }),
        run('False Positives', 'success', { annotations: [{ path: 'x.yar', start_line: 2, end_line: 2, annotation_level: 'warning', message: 'matches goodware' }] }),
        run('False Negatives', 'success'),
      ],
    });
    const op = await server.client(OPERATOR);
    const made = await op('POST', '/bounty/', { title: 'Loader rule', tlp: 'green', engine: 'yara', target_os: 'windows', visibility: 'public' });
    assert.equal(made.status, 201, JSON.stringify(made.body));

    const page = await signedInPage(browser, server, RESEARCHER);
    await goto(page, `/bounties/${made.body.id}/`);
    await fill(page, 'Rule or findings', 'rule loader { strings: $a = "evil" condition: $a }');
    await click(page, 'Submit to this bounty');
    await waitText(page, '[data-testid=ci-status]', 'success');
    await waitText(page, '[data-testid=ci-checks]', 'Rules Analysis');
    await waitText(page, '[data-testid=ci-checks]', 'compiles');
    await waitText(page, '[data-testid=ci-annotations]', 'x.yar:2 warning: matches goodware');
    const sha = sql(server, `SELECT ci_commit_sha FROM bounty_responses WHERE ci_status = 'success'`).trim();
    assert.equal(sha.length, 40);
    await waitText(page, '[data-testid=ci-commit]', sha.slice(0, 12));
    assert.equal(await page.$eval('[data-testid=ci-commit] a', (a) => a.getAttribute('href')), `${host.url}/acme/rules/commit/${sha}`);
    // No message bus here: a green run goes no further.
    await waitText(page, '[data-testid=validator-status]', 'Validator: not sent');
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, `bounty-ci-${backend}`);

    // The host refuses the next commit: its error, without the token.
    await host.control('force', { op: 'put', answers: [{ status: 422, body: { message: 'Invalid request' } }] });
    await fill(page, 'Rule or findings', 'rule refused { condition: true }');
    await click(page, 'Submit to this bounty');
    await waitText(page, '[data-testid=ci-error]', 'yaraci PutFile: http 422: {"message": "Invalid request"}');
    const puts = (await host.control('requests')).filter((r) => r.method === 'PUT');
    assert.equal(puts.length, 2);
    assert.equal(puts[0].headers.Authorization, 'Bearer ghp_browser_token');
    assert.ok(!(await page.evaluate(() => document.body.innerText)).includes('ghp_browser_token'));
  });

  test('a consortium bounty is posted, answered with a detection and approved', async () => {
    const admin = await server.client();
    const c = await admin('POST', '/consortium/', { name: 'Rule Ring' });
    assert.equal(c.status, 201, JSON.stringify(c.body));
    // Hunters joins as a member (a copy of the owner's membership row).
    sql(server,
      `INSERT INTO consortium_memberships (id, created_at, updated_at, tlp, archived, joined_at, revoked_at, role, consortium_memberships, consortium_membership_tenant) ` +
      `SELECT '${randomUUID()}', created_at, updated_at, tlp, archived, joined_at, revoked_at, 'member', consortium_memberships, '${hunters}' ` +
      `FROM consortium_memberships WHERE consortium_memberships = '${c.body.id}'`);
    const before = Number(sql(server, `SELECT nqx_balance FROM tenants WHERE id = '${tenant}'`).trim());

    const op = await signedInPage(browser, server, OPERATOR);
    await goto(op, `/consortium/${c.body.id}/`);
    await waitText(op, '[data-testid=consortium-bounties]', 'Title');
    await fill(op, 'Bounty title', 'Sigma for the loader');
    await select(op, 'Artifact type', 'sigma_rule');
    await fill(op, 'Reward (NQX)', '2.5');
    await click(op, 'Post and hold the reward in escrow');
    await waitText(op, '[data-testid=consortium-bounties]', 'Sigma for the loader');
    assert.equal(Number(sql(server, `SELECT nqx_balance FROM tenants WHERE id = '${tenant}'`).trim()), before - 250);

    const res = await signedInPage(browser, server, RESEARCHER);
    await goto(res, `/consortium/${c.body.id}/`);
    await click(res, 'Open Sigma for the loader');
    await fill(res, 'Detection content', 'title: loader');
    await click(res, 'Submit detection');
    await waitText(res, '[data-testid=error]', 'artifact failed syntax validation');
    await waitText(res, '[data-testid=syntax-error]', 'Sigma rule missing required key');
    const box = await res.waitForSelector('::-p-aria([name="Detection content"][role="textbox"])');
    await box.click();
    await res.keyboard.down('Control');
    await res.keyboard.press('a');
    await res.keyboard.up('Control');
    await box.type('title: loader\nid: 7\ndetection:\n  sel: loader.exe\n  condition: sel');
    await click(res, 'Submit detection');
    await waitText(res, '[data-testid=verdict]', 'score');
    await waitText(res, '[data-testid=detections]', 'pending');
    assert.deepEqual(await axeViolations(res), []);
    await screenshot(res, `consortium-bounty-submitted-${backend}`);

    // One page at a time: the operator signs in again to decide.
    const decide = await signedInPage(browser, server, OPERATOR);
    await goto(decide, `/consortium/${c.body.id}/`);
    await click(decide, 'Open Sigma for the loader');
    await waitText(decide, '[data-testid=detections]', 'detection:');
    await click(decide, 'Approve and pay');
    await waitText(decide, '[data-testid=approval]', 'Approved; 2.5 NQX paid');
    await waitText(decide, '[data-testid=consortium-bounties]', 'fulfilled');
    await waitText(decide, '[data-testid=detections]', 'approved');
    assert.equal(sql(server, `SELECT nqx_balance FROM tenants WHERE id = '${hunters}'`).trim(), '250');
    assert.deepEqual(await axeViolations(decide), []);
    await screenshot(decide, `consortium-bounty-approved-${backend}`);
  });
});
