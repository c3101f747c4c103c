// Feedback in the browser, on each database, beside the fake broker and a
// fake Forgejo: a report sent from the header's button with a screenshot and
// the console log, its forward to the broker, the sender's own list, and the
// administrator's inbox (filter, report in full, status, issue filing with
// its link).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Server, axeViolations, backends, click, fill, goto, launch, noDialog, pageCall, scratchDir, screenshot, select, signedInPage, waitText } from './harness.mjs';
import { startBroker, startUpstream } from './fakebroker.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A 1x1 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==',
  'base64',
);

async function until(what, fn) {
  for (const end = Date.now() + 60000; Date.now() < end; await sleep(100)) {
    const v = await fn();
    if (v) return v;
  }
  throw new Error(`never: ${what}`);
}

for (const backend of backends()) describe(`feedback on ${backend}`, () => {
  let broker;
  let forgejo;
  let server;
  let browser;
  let page;
  let shot;
  before(async () => {
    broker = await startBroker();
    forgejo = await startUpstream('forgejo');
    server = await Server.start(backend, ['--test', `--broker-url=${broker.url}`]);
    // Forwards are signed: the broker must know the installation's key.
    await until('the installation registered', async () =>
      (await broker.control('requests')).some((r) => r.path === '/pki/register' && r.verified));
    browser = await launch();
    page = await signedInPage(browser, server);
    shot = path.join(scratchDir('nq-feedback-'), 'shot.png');
    fs.writeFileSync(shot, PNG);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    broker?.stop();
    forgejo?.stop();
  });

  test('a report sent from the header reaches the own list and the broker', async () => {
    await page.evaluate(() => console.warn('something odd happened'));
    await click(page, 'Feedback', 'button');
    await page.waitForSelector('[role=dialog]');
    await fill(page, 'Message', 'The graph page froze');
    await (await page.waitForSelector('[role=dialog] input[type=file]')).uploadFile(shot);
    await page.waitForFunction(() => document.querySelector('[role=dialog]').innerText.includes('shot.png'), { timeout: 60000 });
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, 'feedback-dialog');
    await click(page, 'Send', 'button');
    await noDialog(page);
    await waitText(page, '[data-testid=feedback-sent]', 'Thank you');

    const received = await until('the broker received the report', async () => (await broker.control('feedback-received'))[0]);
    const env = JSON.parse(JSON.parse(received.body).payload);
    assert.equal(env.message, 'The graph page froze');
    assert.equal(env.feedback_type, 'bug');
    assert.match(env.screenshot, /^data:image\/png;base64,/);
    assert.match(env.console_logs, /something odd happened/);

    await goto(page, '/feedback/');
    await waitText(page, '[data-testid=my-reports]', 'The graph page froze');
    assert.match(await page.$eval('[data-testid=my-reports]', (e) => e.innerText), /open/i);
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, 'feedback-mine');
  });

  test('the administrator filters the inbox, reads a report, files it and closes it', async () => {
    const put = await pageCall(page, server, 'PUT', '/admin/config/', {
      forgejo_base_url: forgejo.url, forgejo_token: 'T', forgejo_repo: 'acme/feedback',
    });
    assert.equal(put.status, 200, JSON.stringify(put.body));
    const other = await pageCall(page, server, 'POST', '/feedback/', { feedback_type: 'feature', message: 'Dark charts please' });
    assert.equal(other.status, 201);

    await goto(page, '/admin/feedback/');
    await waitText(page, '[data-testid=feedback-total]', '2 reports');
    await select(page, 'Type', 'Feature request');
    await waitText(page, '[data-testid=feedback-total]', '1 reports');
    await waitText(page, '[data-testid=feedback-inbox]', 'Dark charts please');
    await goto(page, '/admin/feedback/');
    await waitText(page, '[data-testid=feedback-total]', '2 reports');
    await click(page, 'Open report The graph page froze', 'button');
    await page.waitForSelector('[data-testid=report-screenshot]', { timeout: 60000 });
    await waitText(page, '[data-testid=report-console]', 'something odd happened');
    assert.deepEqual(await axeViolations(page), []);

    await click(page, 'File issue', 'button');
    await waitText(page, '[data-testid=issue-link]', '#1');
    const href = await page.$eval('[data-testid=issue-link] a', (a) => a.href);
    assert.equal(href, `${forgejo.url}/acme/feedback/issues/1`);
    const filed = await forgejo.control('requests');
    assert.equal(filed.length, 1);
    assert.equal(JSON.parse(filed[0].body).title, '[bug] The graph page froze');
    await page.waitForFunction(() => document.querySelector('[data-testid=report-status]')?.value === 'reviewed', { timeout: 60000 });

    await select(page, 'Report status', 'closed');
    await page.waitForFunction(() => document.querySelector('[data-testid=report-status]')?.value === 'closed', { timeout: 60000 });
    await screenshot(page, 'feedback-admin');
    const mine = await pageCall(page, server, 'GET', '/feedback/mine');
    assert.deepEqual(mine.body.map((r) => r.status).sort(), ['closed', 'open']);
  });
});
