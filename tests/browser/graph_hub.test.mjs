// A hub node in the browser: a cluster with 7,000 neighbours of seven types,
// imported as one bundle. Its page reads what it shows (a page of
// relationships, a bounded drawing) and asks the server to page and narrow;
// the drawing keeps its nodes in place as it grows, its labels inside and its
// colours apart; the list's Type filter offers the types the graph holds; long
// values stay inside their tables. The bytes and the time to the first rows
// are printed and kept in browser-artifacts/graph-hub-<backend>.json.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Server, artifacts, backends, choose, click, drawn, goto, launch, screenshot, select, signedInPage, waitText } from './harness.mjs';

// STIX type, count, relationship, whether the edge leaves the hub.
const KINDS = [
  ['malware', 2000, 'uses', true],
  ['tool', 1000, 'uses', true],
  ['attack-pattern', 1500, 'uses', true],
  ['vulnerability', 800, 'targets', true],
  ['threat-actor', 400, 'attributed-to', false],
  ['campaign', 300, 'attributed-to', false],
  ['indicator', 1000, 'indicates', false],
];
const OUT = 5300;
const IN = 1700;
const TOTAL = OUT + IN;
const HASH = 'c0ffee'.repeat(21) + 'ab'; // 128 hex digits
const SPECIAL_TOOLS = 5;

const hex = (i, n = 64) => i.toString(16).padStart(n, '0');
const sid = (type, i) => `${type}--00000000-0000-4000-8000-${hex(i, 12)}`;

function bundle() {
  const hub = 'intrusion-set--00000000-0000-4000-8000-000000000001';
  const objects = [{ type: 'intrusion-set', id: hub, name: 'Hub' }];
  const byKind = KINDS.map(() => []);
  let n = 0;
  for (const [k, [type, count, rel, out]] of KINDS.entries()) {
    const rels = byKind[k];
    for (let i = 0; i < count; i++) {
      const id = sid(type, ++n);
      const o = { type, id };
      if (type === 'indicator') o.pattern = `[file:hashes.'SHA-256' = '${hex(n)}']`;
      // Long names: the labels of the drawing must still stay inside it.
      else o.name = `${type} ${i} with a long name that runs on and on past the edge`;
      objects.push(o);
      rels.push({ type: 'relationship', id: sid('relationship', n), relationship_type: rel, source_ref: out ? hub : id, target_ref: out ? id : hub });
    }
  }
  // The kinds' edges mixed in proportion, so that the newest ones are of every kind.
  const rels = byKind
    .flatMap((list) => list.map((r, i) => [i / list.length, r]))
    .sort((a, b) => a[0] - b[0])
    .map(([, r]) => r);
  // One indicator whose value is a long hash.
  objects.push({ type: 'indicator', id: sid('indicator', ++n), pattern: `[file:hashes.'SHA-512' = '${HASH}']` });
  rels.push({ type: 'relationship', id: sid('relationship', n), relationship_type: 'indicates', source_ref: sid('indicator', n), target_ref: hub });
  // A malware that uses tools of its own, linked to the hub last so that it is
  // among the neighbours drawn first (the newest edges come first).
  const special = sid('malware', ++n);
  objects.push({ type: 'malware', id: special, name: 'Special' });
  for (let i = 0; i < SPECIAL_TOOLS; i++) {
    const tool = sid('tool', ++n);
    objects.push({ type: 'tool', id: tool, name: `Special tool ${i}` });
    rels.push({ type: 'relationship', id: sid('relationship', n), relationship_type: 'uses', source_ref: special, target_ref: tool });
  }
  rels.push({ type: 'relationship', id: sid('relationship', ++n), relationship_type: 'uses', source_ref: hub, target_ref: special });
  return { type: 'bundle', id: 'bundle--00000000-0000-4000-8000-000000000002', objects: [...objects, ...rels] };
}

// sRGB colour texts to CIE Lab and relative luminance.
const rgb = (text) => text.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
const lin = (c) => ((c /= 255) <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
const luminance = (c) => { const [r, g, b] = c.map(lin); return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
const contrast = (a, b) => { const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
function lab(c) {
  const [r, g, b] = c.map(lin);
  const f = (t) => (t > 0.008856 ? Math.cbrt(t) : 7.787 * t + 16 / 116);
  const X = f((0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047);
  const Y = f(0.2126 * r + 0.7152 * g + 0.0722 * b);
  const Z = f((0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883);
  return [116 * Y - 16, 500 * (X - Y), 200 * (Y - Z)];
}

for (const backend of backends()) describe(`on ${backend}`, () => {
  let server;
  let browser;
  let page;
  let call;
  let hub;
  let special;
  let longHash;
  before(async () => {
    server = await Server.start(backend);
    browser = await launch();
    call = await server.client();
    const r = await call('POST', '/graph/import/stix', bundle());
    assert.ok(r.status < 300, JSON.stringify(r.body).slice(0, 300));
    const find = async (q) => {
      for (const end = Date.now() + 300000; Date.now() < end; await new Promise((res) => setTimeout(res, 500))) {
        const got = await call('GET', `/graph/nodes?${q}`);
        if (got.body.length) return got.body[0].id;
      }
      throw new Error(`no node for ${q}`);
    };
    hub = await find('type_name=cluster&q=Hub');
    special = await find('type_name=malware&q=Special');
    longHash = await find(`type_name=hbi&q=${HASH}`);
    // A change of a long value for the change log.
    const put = await call('PUT', `/graph/nodes/${longHash}`, { properties: { value: HASH.split('').reverse().join(''), hash_type: 'sha512' } });
    assert.equal(put.status, 200, JSON.stringify(put.body));
    page = await signedInPage(browser, server);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  const rowsOf = () => page.$$eval('[data-testid=relationships] tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));

  test('a hub page reads one page of relationships and a bounded drawing; the server pages and narrows them', async () => {
    // The time of the first rows is read as they appear, from the start of the navigation.
    await page.goto(`${server.origin}/graph/nodes/${hub}/`, { waitUntil: 'domcontentloaded' });
    const first = await page.waitForFunction(
      () => document.querySelectorAll('[data-testid=relationships] tbody tr').length > 0 && performance.now(),
      { timeout: 120000, polling: 'mutation' },
    );
    const firstRowsMs = Math.round(await first.jsonValue());
    await drawn(page, (g) => g.nodes.length > 1);
    // What the page read from the API (the event stream, which stays open, aside).
    const answers = await page.evaluate(() =>
      performance
        .getEntriesByType('resource')
        .filter((e) => e.name.includes('/api/v1/') && !e.name.includes('/api/v1/events/'))
        .map((e) => ({ url: e.name.replace(location.origin, ''), bytes: e.encodedBodySize, decoded: e.decodedBodySize, start: Math.round(e.startTime), ms: Math.round(e.duration) })),
    );
    const bytes = answers.reduce((n, a) => n + a.bytes, 0);
    const decoded = answers.reduce((n, a) => n + a.decoded, 0);
    const figures = { backend, edges: TOTAL + 2, firstRowsMs, apiBytes: bytes, apiBytesDecoded: decoded, apiAnswers: answers.length, answers };
    console.log(`hub page (${backend}): first relationship rows at ${firstRowsMs} ms, ${bytes} bytes (${decoded} unpacked) in ${answers.length} API answers`);
    fs.mkdirSync(artifacts, { recursive: true });
    fs.writeFileSync(path.join(artifacts, `graph-hub-${backend}.json`), JSON.stringify(figures, null, 2));

    // No whole neighbourhood is read; no edge list answer holds more than the drawing's share.
    assert.deepEqual(answers.filter((a) => a.url.includes('/neighbors')).map((a) => a.url), []);
    // (A cluster's signature panel reads the ids of the nodes that form it.)
    for (const a of answers.filter((a) => a.url.includes('/graph/edges?') && !a.url.includes('type_name=forms'))) assert.ok(Number(new URL(a.url, server.origin).searchParams.get('limit')) <= 150, a.url);
    await waitText(page, 'label', `Out (${(OUT + 1).toLocaleString('en')})`);
    await waitText(page, 'label', `In (${(IN + 1).toLocaleString('en')})`);
    await waitText(page, '[data-testid=relationships-count]', `1–25 of ${(OUT + 1).toLocaleString('en')} edges`);
    const page1 = await rowsOf();
    assert.equal(page1.length, 25);
    await waitText(page, '[data-testid=neighbourhood-count]', `150 of ${(TOTAL + 2).toLocaleString('en')} edges drawn`);
    await screenshot(page, 'graph-hub');

    // The next page is the server's next 25.
    await click(page, '2', 'button');
    await waitText(page, '[data-testid=relationships-count]', `26–50 of`);
    await page.waitForFunction((was) => {
      const td = document.querySelector('[data-testid=relationships] tbody tr td:nth-child(4)');
      return td && !was.includes(td.textContent);
    }, { timeout: 60000 }, page1.map((r) => r[3]));
    assert.deepEqual((await rowsOf()).filter((r) => page1.some((p) => p[3] === r[3])), []);

    // Narrowed by the far end's type, by edge type, and the other way.
    const cases = [
      { dir: null, farType: 'tool', type: null, count: 1000, its: 'tool' },
      { dir: null, farType: 'vulnerability', type: 'uses', count: 0 },
      { dir: null, farType: null, type: 'targets', count: 800, its: 'vulnerability' },
      { dir: 'In', farType: 'threat_actor', type: null, count: 400, its: 'threat_actor' },
      { dir: 'In', farType: null, type: 'indicates', count: 1001, its: 'hbi' },
    ];
    for (const c of cases) {
      await goto(page, `/graph/nodes/${hub}/`);
      await waitText(page, '[data-testid=relationships-count]', 'of');
      if (c.dir) await choose(page, `${c.dir} (${(IN + 1).toLocaleString('en')})`);
      if (c.farType) await select(page, "Other end's type", c.farType);
      if (c.type) await select(page, 'Edge type', c.type);
      const want = c.count ? `of ${c.count.toLocaleString('en')} edges` : 'No edge matches';
      await waitText(page, '[data-testid=relationships-count]', want);
      if (c.its) {
        const rows = await rowsOf();
        assert.equal(rows.length, Math.min(25, c.count));
        assert.deepEqual([...new Set(rows.map((r) => r[4]))], [c.its], JSON.stringify(c));
      }
    }
  });

  test('the drawing keeps every node in place as it grows, keeps its labels inside and its colours apart, also in the dark', async () => {
    await goto(page, `/graph/nodes/${hub}/`);
    let g = await drawn(page, (g) => g.nodes.includes(special));
    const before = g.positions;
    // A click on a neighbour adds its neighbours; the nodes drawn stay put.
    const canvas = await page.$('[data-testid=graph-canvas]');
    await canvas.evaluate((e) => e.scrollIntoView({ block: 'center' }));
    g = await drawn(page, (g) => g.nodes.includes(special));
    const box = await canvas.boundingBox();
    const at = g.screen[special];
    await page.mouse.click(box.x + at.x, box.y + at.y);
    g = await drawn(page, (g) => g.nodes.length >= Object.keys(before).length + SPECIAL_TOOLS);
    const moved = Object.entries(before).filter(([id, p]) => {
      const q = g.positions[id];
      return !q || Math.abs(q.x - p.x) > 1e-6 || Math.abs(q.y - p.y) > 1e-6;
    });
    assert.deepEqual(moved.map(([id]) => id), []);
    // More of the hub's neighbours on demand, the drawn ones still in place.
    await click(page, 'Show 150 more');
    await waitText(page, '[data-testid=neighbourhood-count]', `300 of`);
    g = await drawn(page, (g) => g.nodes.length > Object.keys(before).length + 100);
    assert.deepEqual(Object.entries(before).filter(([id, p]) => g.positions[id]?.x !== p.x || g.positions[id]?.y !== p.y).map(([id]) => id), []);

    for (const scheme of ['light', 'dark']) {
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
      await goto(page, `/graph/nodes/${hub}/`);
      await drawn(page, (g) => g.nodes.length > 100);
      await page.waitForFunction((s) => document.documentElement.dataset.mantineColorScheme === s, { timeout: 60000 }, scheme);
      // No label crosses the drawing's edge: the label layer's border is empty.
      const inked = await page.evaluate(() => {
        const c = document.querySelector('[data-testid=graph-canvas] canvas.sigma-labels');
        const ctx = c.getContext('2d');
        const { width: w, height: h } = c;
        const strips = [ctx.getImageData(0, 0, 2, h), ctx.getImageData(w - 2, 0, 2, h), ctx.getImageData(0, 0, w, 2), ctx.getImageData(0, h - 2, w, 2)];
        let labelled = 0;
        const all = ctx.getImageData(0, 0, w, h).data;
        for (let i = 3; i < all.length; i += 4) if (all[i]) labelled++;
        return { border: strips.reduce((n, s) => n + s.data.filter((v, i) => i % 4 === 3 && v > 0).length, 0), labelled };
      });
      assert.ok(inked.labelled > 0, 'labels are drawn');
      assert.equal(inked.border, 0, `${scheme}: labels run over the edge`);
      const legend = await page.$$eval('[data-testid=graph-legend] > div', (items) =>
        items.map((d) => ({ type: d.textContent, swatch: getComputedStyle(d.querySelector('span')).backgroundColor, text: getComputedStyle(d.querySelector('p')).color })),
      );
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.deepEqual(legend.map((l) => l.type).sort(), ['attack_pattern', 'cluster', 'hbi', 'malware', 'stix_campaign', 'threat_actor', 'tool', 'vulnerability']);
      for (const l of legend) {
        assert.ok(contrast(rgb(l.swatch), rgb(bg)) >= 3, `${scheme}: ${l.type} ${l.swatch} on ${bg}`);
        assert.ok(contrast(rgb(l.text), rgb(bg)) >= 4.5, `${scheme}: legend text of ${l.type}`);
      }
      for (const a of legend) for (const b of legend) {
        if (a.type >= b.type) continue;
        const d = Math.hypot(...lab(rgb(a.swatch)).map((v, i) => v - lab(rgb(b.swatch))[i]));
        assert.ok(d >= 12, `${a.type} ${a.swatch} and ${b.type} ${b.swatch} are too alike (${d.toFixed(1)})`);
      }
      await screenshot(page, `graph-hub-${scheme}`);
    }
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  });

  test('the Type filter offers the types the graph holds, with their counts', async () => {
    await goto(page, '/graph/');
    await waitText(page, '[role=status]', 'nodes');
    await click(page, 'Type');
    const options = await page.$$eval('[role=option]', (os) => os.map((o) => o.textContent));
    const want = {
      malware: 2001, tool: 1000 + SPECIAL_TOOLS, attack_pattern: 1500, vulnerability: 800,
      threat_actor: 400, stix_campaign: 300, hbi: 1001, cluster: 1,
    };
    for (const [t, n] of Object.entries(want)) assert.ok(options.includes(`${t} (${n.toLocaleString('en')})`), `${t} (${n}) in ${options}`);
    await page.keyboard.press('Escape');
    await select(page, 'Type', 'stix_campaign (300)');
    await waitText(page, '[role=status]', '300 nodes');
    await waitText(page, '[data-testid=node-table]', 'campaign');
  });

  test('long values wrap inside the result table and the change log, whole on hover and with a copy button', async () => {
    // Every cell of the row stays inside the table's box.
    const inside = (table) =>
      page.$eval(table, (t) => {
        const box = t.closest('.mantine-Paper-root').getBoundingClientRect();
        return [...t.querySelectorAll('td, th')].filter((c) => c.getBoundingClientRect().right > box.right + 0.5).map((c) => c.textContent);
      });
    await page.setViewport({ width: 1280, height: 900 });
    await goto(page, `/query/?q=${encodeURIComponent(`hbi.value = "${HASH.split('').reverse().join('')}"`)}`);
    await click(page, 'Run');
    await waitText(page, '[data-testid=result-table]', 'TLP:WHITE');
    assert.deepEqual(await inside('[data-testid=result-table]'), []);
    const title = await page.$eval('[data-testid=result-table] [data-long-value]', (e) => e.title);
    assert.equal(title, HASH.split('').reverse().join(''));
    assert.ok(await page.$('[data-testid=result-table] button[aria-label="Copy value"]'));

    await goto(page, `/graph/nodes/${longHash}/`);
    await waitText(page, '[data-testid=change-log]', 'value');
    assert.deepEqual(await inside('[data-testid=change-log]'), []);
    assert.deepEqual(await inside('[data-testid=properties]'), []);
    const logged = await page.$$eval('[data-testid=change-log] [data-long-value]', (es) => es.map((e) => e.title));
    assert.ok(logged.includes(HASH), 'the old value whole on hover');
    await screenshot(page, 'graph-long-values');
  });
});
