// The feeds page in the browser, against the real routes and the fake feeds
// (tests/fakefeeds/fakefeeds.py): the settings of a fresh organisation, a key
// saved and shown only as set, a poll of one feed with its progress while it
// runs and its result, the server's refusal of a feed without a key, and the
// run history of the ingest log.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, axeViolations, backends, click, goto, launch, screenshot, signedInPage, waitText } from './harness.mjs';
import { startFeeds } from './fakefeeds.mjs';

for (const backend of backends()) describe(`on ${backend}`, () => {
  let feeds;
  let server;
  let browser;
  let page;
  before(async () => {
    feeds = await startFeeds();
    server = await Server.start(backend, feeds.flags);
    browser = await launch();
    page = await signedInPage(browser, server);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    feeds?.stop();
  });

  test('an administrator saves a key, polls a feed and reads the run history', async () => {
    await goto(page, '/settings/feeds/');
    await waitText(page, 'h1', 'Feeds');
    await waitText(page, '[data-testid=feed-urlhaus_enabled]', 'No key');
    await waitText(page, 'body', 'Last polls: never');
    await waitText(page, 'body', 'No runs yet.');
    assert.deepEqual(await axeViolations(page), []);

    // A key is written, then shown only as set.
    const key = await page.waitForSelector('::-p-aria(URLhaus key)');
    await key.type('uh-browser-key');
    await click(page, 'Save feed settings', 'button');
    await waitText(page, '[data-testid=feed-saved]', 'Feed settings saved.');
    await waitText(page, '[data-testid=feed-urlhaus_enabled]', 'Key set');
    assert.equal(await page.$eval('input[type=password]', (e) => e.value), '');
    assert.equal((await page.content()).includes('uh-browser-key'), false);

    // A slow answer: the running poll shows until it ends.
    await feeds.control('set', {
      service: 'urlhaus', status: 200, delay_ms: 1500, key: 'uh-browser-key',
      body: JSON.stringify({ urls: [{ url: 'http://b1.example/x', threat: 'malware_download' }, { url: 'http://b2.example/y' }] }),
    });
    await click(page, 'Poll urlhaus', 'button');
    await waitText(page, '[data-testid=feed-running]', 'Polling urlhaus');
    await waitText(page, '[data-testid=feed-results]', 'urlhaus: 2 new, 0 held, 0 failed');
    await waitText(page, '[data-testid=feed-logs]', 'success');
    await waitText(page, '[data-testid=feed-logs]', 'manual');
    await waitText(page, 'body', 'Last polls: urlhaus 20');

    // The server's own text for a feed without a key.
    await click(page, 'Poll threatfox', 'button');
    await waitText(page, '[role=alert]', 'ThreatFox Auth-Key not configured');

    // Scheduled polling is off: a poll of all feeds polls nothing.
    await click(page, 'Poll all feeds now', 'button');
    await waitText(page, '[data-testid=feed-results]', 'Nothing was polled');
    await screenshot(page, 'feeds-page');
    assert.deepEqual(page.errors, []);
  });
});
