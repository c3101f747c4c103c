// The marketplace pages on each database: an operator posts a bounty with the
// live price shown, attaches an artifact and sees its password; a researcher
// finds it on the board, reads the password and submits; the operator
// accepts and the escrow is paid to the researcher's organisation.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { ADMIN, Server, addTenant, addUser, axeViolations, backends, click, fill, goto, launch, navEntries, screenshot, signedInPage, sql, waitText } from './harness.mjs';

const OPERATOR = { email: 'poster@example.com', password: ADMIN.password };
const RESEARCHER = { email: 'hunter@example.com', password: ADMIN.password };

for (const backend of backends()) describe(`bounty pages on ${backend}`, () => {
  let server;
  let browser;
  before(async () => {
    // The marketplace shows outside the local deployment only.
    const sqlite = backend === 'sqlite' ? ['--sqlite-dsn', 'nq.db'] : [];
    server = await Server.start(backend, ['--deployment', 'hosted', '--marketplace', ...sqlite]);
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('post with the live price, attach, submit and accept', async () => {
    const tenant = sql(server, `SELECT user_tenant FROM users WHERE email = '${ADMIN.email}'`).trim();
    const hunters = addTenant(server, 'Hunters');
    addUser(server, OPERATOR, 'operator', tenant);
    addUser(server, RESEARCHER, 'researcher', hunters);
    sql(server, `UPDATE tenants SET nqx_balance = 50000 WHERE id = '${tenant}'`);

    const op = await signedInPage(browser, server, OPERATOR);
    await goto(op, '/bounties/new/');
    await waitText(op, 'h1', 'Post a bounty');
    await waitText(op, '[data-testid=live-price]', '100.00 NQX');
    await fill(op, 'Title', 'Loader family rule');
    await op.click('[type=checkbox]');
    await waitText(op, '[data-testid=live-price]', '150.00 NQX');
    assert.deepEqual(await axeViolations(op), []);
    await click(op, 'Post and hold the price in escrow');
    await waitText(op, '[data-testid=bounty-title]', 'Loader family rule');
    assert.equal(sql(server, `SELECT nqx_balance FROM tenants WHERE id = '${tenant}'`).trim(), '35000');

    const file = path.join(server.dir, 'sample.bin');
    fs.writeFileSync(file, 'MZ not really a program');
    await (await op.waitForSelector('input[type=file]')).uploadFile(file);
    await click(op, 'Upload');
    await waitText(op, '[data-testid=artifact]', 'sample.bin');
    const password = await op.$eval('[data-testid=artifact-password]', (e) => e.textContent);
    assert.equal(password.length, 43);
    await screenshot(op, 'bounty-operator');

    const bountyPath = new URL(op.url()).pathname;
    const res = await signedInPage(browser, server, RESEARCHER);
    await goto(res, '/bounties/');
    await waitText(res, '[data-testid=bounty-board]', 'Loader family rule');
    assert.ok((await navEntries(res)).includes('Bounties'), 'the header links the marketplace');
    await res.click('[data-testid=bounty-board] a');
    await waitText(res, '[data-testid=artifact-password]', password);
    await fill(res, 'Rule or findings', 'rule loader { condition: true }');
    await click(res, 'Submit to this bounty');
    await waitText(res, '[data-testid=submissions]', 'rule loader');
    assert.deepEqual(await axeViolations(res), []);
    await screenshot(res, 'bounty-researcher');

    // One page at a time: the operator signs in again to decide.
    const decide = await signedInPage(browser, server, OPERATOR);
    await goto(decide, bountyPath);
    await waitText(decide, '[data-testid=submissions]', 'rule loader');
    // Nothing is paid before the confirmation, which names the amount and the recipient.
    await click(decide, 'Accept and pay');
    await waitText(decide, '[data-testid=pay-confirmation]', '150.00 NQX');
    await waitText(decide, '[data-testid=pay-confirmation]', 'hunter');
    assert.equal(sql(server, `SELECT nqx_balance FROM tenants WHERE id = '${hunters}'`).trim(), '0');
    await (await decide.waitForSelector('[role=dialog] ::-p-aria([name="Accept and pay"][role="button"])')).click();
    await waitText(decide, '[data-testid=bounty-terms]', 'closed');
    await waitText(decide, '[data-testid=bounty-terms]', 'paid out to the accepted submission');
    assert.doesNotMatch(await decide.$eval('[data-testid=bounty-terms]', (e) => e.textContent), /in escrow/);
    await waitText(decide, '[data-testid=submissions]', 'accepted');
    assert.equal(sql(server, `SELECT nqx_balance FROM tenants WHERE id = '${hunters}'`).trim(), '15000');

    const again = await signedInPage(browser, server, RESEARCHER);
    await goto(again, '/bounties/');
    await waitText(again, '[data-testid=my-submissions]', 'accepted');
  });
});
