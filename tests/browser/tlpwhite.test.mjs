// The organisation page's TLP:WHITE panel in the browser, against the real
// routes and the fake broker's signed feed (tests/fakebroker/ext_tlpwhite.py):
// the status of a fresh organisation, the feed switch, a pass of the feed and
// the graph copy refused with the server's text; a member sees the switch
// disabled and the server refuses it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, axeViolations, backends, click, goto, launch, screenshot, signedInPage, waitText } from './harness.mjs';
import { startBroker } from './fakebroker.mjs';

const switchChecked = (page) =>
  page.$eval('input[role=switch], input[type=checkbox]', (e) => ({ checked: e.checked, disabled: e.disabled }));

for (const backend of backends()) describe(`on ${backend}`, () => {
  let broker;
  let server;
  let browser;
  let page;
  before(async () => {
    broker = await startBroker();
    server = await Server.start(backend, ['--broker-url', broker.url, '--tlp-white-sync-interval', '0']);
    browser = await launch();
    page = await signedInPage(browser, server);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    broker?.stop();
  });

  test('an administrator switches the feed, syncs it and meets the graph copy refusal', async () => {
    await goto(page, '/settings/organisation/?tab=tlp-white');
    await waitText(page, 'h1', 'Organisation');
    await waitText(page, '[data-testid=tlp-white-status]', 'Indicators received');
    const status = await page.$eval('[data-testid=tlp-white-status]', (t) => t.innerText);
    assert.match(status, /Last feed sync\s+never/);
    assert.match(status, /Balance\s+0\.00 NQX/);
    assert.deepEqual(await switchChecked(page), { checked: false, disabled: false });
    assert.deepEqual(await axeViolations(page), []);

    await click(page, 'Copy from the platform graph', 'button');
    await waitText(page, '[role=alert]', 'TLP WHITE feed is not enabled for this org');

    // The switch's input is drawn by its track: the label is what a user clicks.
    await (await page.waitForSelector('::-p-text(Receive the TLP:WHITE feed)')).click();
    await waitText(page, '[data-testid=tlp-white-note]', 'The feed is on.');
    assert.equal((await switchChecked(page)).checked, true);

    await broker.control('tlpwhite/indicators', {
      indicators: [
        { tx_id: 3, id: 'w-3', kind: 'domain', value: 'panel.example', source: 'osint' },
        { tx_id: 4, kind: 'ip', value: '203.0.113.5', source: 'osint', forge: true },
      ],
    });
    await click(page, 'Sync the feed now', 'button');
    await waitText(page, '[data-testid=tlp-white-note]', '1 new indicator; the feed is read up to transaction 4.');
    await waitText(page, '[data-testid=tlp-white-status]', 'Read up to transaction4');

    // No tenant named "zell" on this installation: the route's own text (the
    // lookup's failure is the log's).
    await click(page, 'Copy from the platform graph', 'button');
    await waitText(page, '[role=alert]', 'failed to sync TLP WHITE graph');
    await screenshot(page, 'tlpwhite-panel');
    assert.deepEqual(page.errors, []);
  });

  test('a member sees the feed, its switch disabled, and the server refuses the switch', async () => {
    const member = { email: 'member@example.com', password: 'Member-Horse-9' };
    await server.addMember(member);
    const memberPage = await signedInPage(browser, server, member);
    await goto(memberPage, '/settings/organisation/?tab=tlp-white');
    await waitText(memberPage, '[data-testid=tlp-white-status]', 'Read up to transaction4');
    assert.deepEqual(await switchChecked(memberPage), { checked: true, disabled: true });
    await waitText(memberPage, 'main', 'Only organisation administrators switch the feed.');
    const call = await server.client(member);
    const refused = await call('PATCH', '/tlp-white/feed/', { enabled: false });
    assert.deepEqual([refused.status, refused.body], [403, { error: 'org admin role required' }]);
    assert.deepEqual(memberPage.errors, []);
  });
});
