// The inventory pages in the browser, against the real routes and the fake
// sources (tests/fakeinventory/fakeinventory.py): a .nessus upload with its
// progress and counters, a file without hosts and its warning, the systems and
// products lists counted by the server, and a system's exposures after the
// NVD sync, the linking of its reported CVE and the matching, with the KEV
// mark first.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Server, axeViolations, backends, choose, click, goto, launch, navigate, scratchDir, screenshot, select, signedInPage, waitText } from './harness.mjs';
import { startInventorySources } from './fakeinventory.mjs';

const REPORT = `<?xml version="1.0" ?><NessusClientData_v2><Report name="weekly">
<ReportHost name="10.0.0.5"><HostProperties>
<tag name="host-fqdn">web01.corp.example</tag><tag name="host-ip">10.0.0.5</tag>
<tag name="HOST_END_TIMESTAMP">1704164645</tag><tag name="operating-system">Linux</tag>
<tag name="cpe-0">cpe:/a:apache:http_server:2.4.49</tag>
</HostProperties>
<ReportItem pluginID="1" severity="3"><cve>CVE-2021-42013</cve></ReportItem>
</ReportHost></Report></NessusClientData_v2>`;

function cve(id, severity, score, criteria) {
  return {
    cve: {
      id, published: '2021-10-05T00:00:00.000',
      descriptions: [{ lang: 'en', value: `${id} allows path traversal. More.` }],
      metrics: { cvssMetricV31: [{ type: 'Primary', cvssData: { baseScore: score, baseSeverity: severity } }] },
      configurations: [{ nodes: [{ cpeMatch: criteria.map((c) => ({ vulnerable: true, criteria: c })) }] }],
    },
  };
}

for (const backend of backends()) describe(`on ${backend}`, () => {
  let fake;
  let server;
  let browser;
  let page;
  before(async () => {
    fake = await startInventorySources();
    server = await Server.start(backend, fake.flags);
    browser = await launch();
    page = await signedInPage(browser, server);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    fake?.stop();
  });

  test('a report is uploaded, listed, and its system shows its exposures with the KEV mark first', async () => {
    const dir = scratchDir('nqdb-inventory-');
    const file = path.join(dir, 'weekly.nessus');
    fs.writeFileSync(file, REPORT);
    await goto(page, '/');
    await navigate(page, 'Inventory');
    await waitText(page, 'h1', 'Inventory');
    await click(page, 'Imports', 'link');
    await waitText(page, 'h1', 'Inventory imports');
    await (await page.waitForSelector('#nessus-file')).uploadFile(file);
    await click(page, 'Import', 'button');
    await waitText(page, '[data-testid=import-result]', 'systems created: 1');
    await waitText(page, '[data-testid=import-result]', 'products created: 1');
    assert.deepEqual(await axeViolations(page), []);

    const empty = path.join(dir, 'empty.nessus');
    fs.writeFileSync(empty, '<NessusClientData_v2/>');
    await (await page.waitForSelector('#nessus-file')).uploadFile(empty);
    await click(page, 'Import', 'button');
    await waitText(page, '[data-testid=import-result-warnings]', 'the scan contained no hosts');

    await click(page, 'Systems and products', 'link');
    await waitText(page, '[role=status]', '1 systems');
    await waitText(page, '[data-testid=inventory-table]', 'web01');
    await waitText(page, '[data-testid=inventory-table]', '10.0.0.5');
    await choose(page, 'Products');
    await waitText(page, '[role=status]', '1 products');
    await waitText(page, '[data-testid=inventory-table]', 'cpe:2.3:a:apache:http_server:2.4.49');

    // The NVD feed and the CISA catalog of the fake, then the three runs.
    await fake.control('feed', {
      document: {
        vulnerabilities: [
          cve('CVE-2021-41773', 'HIGH', 7.5, ['cpe:2.3:a:apache:http_server:2.4.49:*:*:*:*:*:*:*']),
          cve('CVE-2021-42013', 'CRITICAL', 9.8, ['cpe:2.3:a:apache:http_server:2.4.49:*:*:*:*:*:*:*']),
        ],
      },
    });
    await fake.control('cisa', { catalog: { catalogVersion: '2024.05.01', vulnerabilities: [{ cveID: 'CVE-2021-42013', dateAdded: '2021-11-03', requiredAction: 'Apply updates.', knownRansomwareCampaignUse: 'Known' }] } });
    await click(page, 'Exposures', 'link');
    await waitText(page, 'h1', 'Exposures');
    await click(page, 'Sync vulnerabilities', 'button');
    await waitText(page, '[data-testid=run-result]', 'records fetched: 2');
    await waitText(page, '[data-testid=run-result-warnings]', 'KEV catalog 2024.05.01 applied');
    await click(page, 'Link reported CVEs', 'button');
    await waitText(page, '[data-testid=run-result]', 'edges created: 1');
    await click(page, 'Match inventory', 'button');
    await waitText(page, '[data-testid=run-result]', 'matches found: 2');
    await select(page, 'System', 'web01');
    await waitText(page, '[role=status]', '3 exposures');
    const rows = await page.$$eval('[data-testid=exposure-table] tbody tr', (trs) =>
      trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent)));
    assert.deepEqual(rows.map((r) => r[0]), ['CVE-2021-42013', 'CVE-2021-42013', 'CVE-2021-41773']);
    assert.equal(rows[0][3], 'KEV · ransomware');
    assert.deepEqual(rows.map((r) => r[5]).sort(), ['cpe-exact', 'cpe-exact', 'reported']);
    assert.equal(rows[2][3], '');
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, 'inventory-exposures');
    assert.deepEqual(page.errors, []);
  });
});
