// The frame of every page in the browser: each entry of the main navigation
// is on screen and takes a click at every width (its menus and the narrow
// screen's drawer included), and by the keyboard; the icons are drawn, not
// glyphs of a font; the skip link, the shortcuts and the dialogs serve the
// keyboard.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, axeViolations, backends, goto, launch, navigate, openPage, screenshot, signIn, waitText } from './harness.mjs';

// What the platform administrator of a hosted installation with the
// marketplace finds in the header: the navigation and the settings.
const ENTRIES = [
  'Dashboard', 'Graph', 'Import', 'Pending changes', 'Schema', 'Query', 'Automation runs', 'Detections', 'Insights',
  'Requests', 'Campaigns', 'Inventory', 'Consortia', 'Ledger', 'Bounties', 'Credits', 'Skill runs', 'Administration',
  'Community schemas', 'Organisation', 'Feeds', 'Enrichment', 'Plug-ins', 'AI provider', 'Skills',
];

// The labels of the links (or menu items) under `scope` that are inside the
// window and that a click at their centre reaches (nothing clips or covers
// them); a badge's count is not part of the label.
function onScreen(page, scope, selector) {
  return page.evaluate((scope, selector) => {
    const clickable = (e) => {
      const r = e.getBoundingClientRect();
      if (r.width < 1 || r.height < 1) return false;
      if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return false;
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return !!hit && (hit === e || e.contains(hit));
    };
    const label = (e) => [...e.childNodes].filter((n) => !n.matches?.('[data-testid=request-badge]'))
      .map((n) => n.textContent).join('').trim();
    return [...document.querySelectorAll(`${scope} ${selector}`)].filter(clickable).map(label);
  }, scope, selector);
}

// The entries of the header that a click reaches at the window's width: its
// links, and the items of each of its menus once opened.
async function reachable(page) {
  const found = new Set(await onScreen(page, 'header', 'a'));
  const menus = await page.$$('header [aria-haspopup=menu]');
  for (const m of menus) {
    const shown = await m.evaluate((e) => {
      const r = e.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return r.width > 0 && r.right <= innerWidth && !!hit && (hit === e || e.contains(hit));
    });
    if (!shown) continue;
    await m.click();
    await page.waitForSelector('[role=menu]', { timeout: 60000 });
    for (const l of await onScreen(page, '[role=menu]', '[role=menuitem]')) found.add(l);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('[role=menu]'), { timeout: 60000 });
  }
  return found;
}

for (const backend of backends()) describe(`page frame on ${backend}`, () => {
  let server;
  let browser;
  let page;
  before(async () => {
    const sqlite = backend === 'sqlite' ? ['--sqlite-dsn', 'nq.db'] : [];
    server = await Server.start(backend, ['--deployment', 'hosted', '--marketplace', ...sqlite]);
    browser = await launch();
    page = await openPage(browser, server);
    await signIn(page);
    await page.waitForFunction(() => !['/login/', '/'].includes(location.pathname), { timeout: 60000 });
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('every entry of the navigation is on screen and takes a click at 1280, 1440 and 1920 pixels', async () => {
    const lost = {};
    for (const width of [1280, 1440, 1920]) {
      await page.setViewport({ width, height: 900 });
      await goto(page, '/dashboard/');
      await waitText(page, 'h1', 'Dashboard');
      const found = await reachable(page);
      const missing = ENTRIES.filter((e) => !found.has(e));
      console.log(`${width} px: ${ENTRIES.length - missing.length} of ${ENTRIES.length} entries reachable`);
      if (missing.length) lost[width] = missing;
      await screenshot(page, `menu-${width}`);
    }
    assert.deepEqual(lost, {});
    assert.deepEqual(await axeViolations(page), []);
  });

  test('at 360 pixels the header fits and its drawer holds every entry', async () => {
    await page.setViewport({ width: 360, height: 740 });
    await goto(page, '/dashboard/');
    await waitText(page, 'h1', 'Dashboard');
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), 'the page is wider than the window');
    const burger = await page.waitForSelector('header button[aria-label=Menu]', { timeout: 60000 });
    await burger.click();
    await page.waitForSelector('[role=dialog] nav a', { timeout: 60000 });
    const found = await page.$$eval('[role=dialog] nav a', (links) => links.filter((e) => {
      e.scrollIntoView({ block: 'center' });
      const r = e.getBoundingClientRect();
      if (r.width < 1 || r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return false;
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return !!hit && (hit === e || e.contains(hit));
    }).map((e) => e.textContent.trim()));
    assert.deepEqual(ENTRIES.filter((e) => !found.includes(e)), []);
    await page.evaluate(() => document.querySelector('[role=dialog] nav a').scrollIntoView());
    await screenshot(page, 'menu-360');
    assert.deepEqual(await axeViolations(page), []);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('[role=dialog]'), { timeout: 60000 });
    assert.ok(await burger.evaluate((b) => b === document.activeElement), 'the focus went back to the menu button');
  });

  test('a menu opens, moves, closes and opens its page by the keyboard', async () => {
    await page.setViewport({ width: 1440, height: 900 });
    await goto(page, '/dashboard/');
    const settings = await page.waitForSelector('header [data-nav-group*=Skills]', { timeout: 60000 });
    const focused = () => page.evaluate(() => `${document.activeElement?.getAttribute('role') ?? document.activeElement?.tagName}:${document.activeElement?.textContent.trim()}`);
    await settings.focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('[role=menu]', { timeout: 60000 });
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 'menuitem:Organisation');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('[role=menu]'), { timeout: 60000 });
    assert.ok(await settings.evaluate((b) => b === document.activeElement), 'the focus went back to the menu');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[role=menu]', { timeout: 60000 });
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowUp');
    assert.equal(await focused(), 'menuitem:Skills');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => location.pathname === '/settings/skills/', { timeout: 60000 });
    // The harness's way through the menus.
    await navigate(page, 'Community schemas');
    await waitText(page, 'h1', 'Community schemas');
  });

  test('the icons are drawn, and no text of the frame is a symbol glyph', async () => {
    await page.setViewport({ width: 1440, height: 900 });
    await goto(page, '/dashboard/');
    await waitText(page, 'h1', 'Dashboard');
    for (const sel of ['header a[href="/notifications/"]', 'header button[aria-label="Dark colours"]']) {
      const el = await page.waitForSelector(sel, { timeout: 60000 });
      assert.ok(await el.$('svg'), `${sel} draws its icon`);
    }
    // Arrows, shapes, symbols, dingbats and emoji: a machine without an emoji
    // or symbol font shows them as empty boxes.
    const glyphs = await page.evaluate(() => {
      const found = [];
      const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      const symbol = /[\u2190-\u21FF\u2300-\u23FF\u2460-\u27BF\u2900-\u297F\u2B00-\u2BFF\uFE0F]|[\u{1F000}-\u{1FFFF}]/u;
      for (let n = walk.nextNode(); n; n = walk.nextNode()) if (symbol.test(n.textContent)) found.push(n.textContent.trim());
      return found;
    });
    assert.deepEqual(glyphs, []);
  });

  test('the skip link leads to the content; "/" searches; "?" lists the shortcuts', async () => {
    await page.setViewport({ width: 1440, height: 900 });
    await goto(page, '/dashboard/');
    await waitText(page, 'h1', 'Dashboard');
    const active = () => page.evaluate(() => ({ id: document.activeElement?.id, text: document.activeElement?.textContent.trim(), label: document.activeElement?.getAttribute('aria-label') }));
    await page.keyboard.press('Tab');
    assert.equal((await active()).text, 'Skip to content');
    assert.ok(await page.evaluate(() => { const r = document.activeElement.getBoundingClientRect(); return r.top >= 0 && r.left >= 0 && r.width > 0; }), 'the focused skip link shows');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement?.id === 'main', { timeout: 60000 });

    // A page without a search field sends "/" to the graph's search.
    await page.keyboard.press('/');
    await page.waitForFunction(() => location.pathname === '/graph/' && document.activeElement?.matches('input[data-search]'), { timeout: 60000 });
    // Typed into a field, "/" and "?" are the field's.
    await page.keyboard.type('a/b?');
    assert.equal(await page.$eval('input[data-search]', (e) => e.value), 'a/b?');
    assert.equal(await page.$('[role=dialog]'), null);

    await (await page.waitForSelector('header ::-p-aria([name="Sign out"][role="button"])')).focus();
    await page.keyboard.press('?');
    await waitText(page, '[role=dialog]', 'Keyboard shortcuts');
    const listed = await page.$$eval('[data-testid=shortcuts] tr', (rows) => rows.map((r) => r.cells[0].textContent));
    assert.deepEqual(listed.slice(0, 2), ['/', '?']);
    assert.deepEqual(await axeViolations(page), []);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('[role=dialog]'), { timeout: 60000 });
    assert.equal((await active()).text, 'Sign out');
  });

  test('every dialog of the frame opens, keeps the focus and closes by the keyboard, giving the focus back', async () => {
    await page.setViewport({ width: 1440, height: 900 });
    await goto(page, '/dashboard/');
    await waitText(page, 'h1', 'Dashboard');
    // [the control that opens it, what the open dialog holds]
    const dialogs = [
      ['header ::-p-aria([name="Feedback"][role="button"])', '[role=dialog]'],
      ['header ::-p-aria([name="Insight notices (0)"][role="button"])', '[data-testid=insight-bell]'],
    ];
    for (const [opener, shown] of dialogs) {
      const control = await page.waitForSelector(opener, { timeout: 60000 });
      await control.focus();
      await page.keyboard.press('Enter');
      const box = await page.waitForSelector(shown, { timeout: 60000 });
      await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
      for (let i = 0; i < 6; i++) {
        await page.keyboard.press('Tab');
        const inside = await box.evaluate((b) => {
          const root = b.closest('[role=dialog], .mantine-Popover-dropdown') ?? b;
          return root.contains(document.activeElement);
        });
        assert.ok(inside, `${opener}: the focus left the dialog after ${i + 1} Tab`);
      }
      await page.keyboard.press('Escape');
      await page.waitForFunction((s) => !document.querySelector(s), { timeout: 60000 }, shown);
      assert.ok(await control.evaluate((c) => c === document.activeElement), `${opener}: the focus went back`);
    }
  });
});
