// Letting an insight out, through the pages, on each database: the share
// graphic's download waiting for an approval (with the count in the header),
// approved in the administrators' queue and then taken, refused under a
// disabled policy; the Markdown export under the caller's policy; publishing
// with a slug, an unchanged republication, the revocation and its history;
// and the publication in the organisation's ledger review, whose record in
// the tenant ledger of the embedded ledger server proves out.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, axeViolations, backends, click, fill, goto, launch, screenshot, signedInPage, sql, waitText } from './harness.mjs';

for (const backend of backends()) describe(`insight publishing pages on ${backend}`, () => {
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

  test('download gate, approval queue, export, publishing and the ledger', async () => {
    const me = await call('GET', '/profile/');
    assert.equal(me.status, 200, JSON.stringify(me.body));
    const tenant = me.body.edges.tenant.id;
    const policy = (p) => sql(server, `UPDATE tenants SET publishing_policy = '${p}' WHERE id = '${tenant}'`);
    sql(server, `UPDATE tenants SET slug = 'owlwatch', ferv_publishing_enabled = true WHERE id = '${tenant}'`);
    policy('requires_approval');
    const made = await call('POST', '/insight/', { title: 'Owls at dawn', report: 'They **fly** early.', query: 'nbi' });
    assert.equal(made.status, 201, JSON.stringify(made.body));
    const id = made.body.id;
    assert.equal((await call('POST', `/insight/${id}/status/`, { status: 'published' })).status, 200);

    // The first download waits for an approval, and the header counts it.
    const page = await signedInPage(browser, server);
    await goto(page, `/insights/${id}/`);
    await waitText(page, 'h1', 'Owls at dawn');
    await click(page, 'Download graphic');
    await waitText(page, '[data-testid=download-result]', 'Waiting for a consortium administrator');
    await page.reload();
    await waitText(page, '[data-testid=request-badge]', '1');
    assert.deepEqual(await axeViolations(page), []);

    // The queue: approved there, it leaves the list.
    await goto(page, '/insights/requests/');
    await waitText(page, 'h1', 'Share requests');
    await waitText(page, '[data-testid=request-count]', '1 waiting');
    await screenshot(page, 'share-requests');
    assert.deepEqual(await axeViolations(page), []);
    await click(page, 'Approve', 'button');
    await waitText(page, '[data-testid=request-count]', '0 waiting');
    await waitText(page, 'main', 'No request is waiting.');

    // The approval serves the next download; the export follows the policy.
    await goto(page, `/insights/${id}/`);
    await waitText(page, 'h1', 'Owls at dawn');
    await click(page, 'Download graphic');
    await waitText(page, '[data-testid=saved-file]', 'Saved owls-at-dawn.png');
    await click(page, 'Export Markdown');
    await waitText(page, '[data-testid=export-needs-approval]', 'Request the approval');
    policy('auto_approve');
    await click(page, 'Export Markdown');
    await waitText(page, '[data-testid=saved-file]', 'Saved owls-at-dawn.md');
    policy('disabled');
    await click(page, 'Download graphic');
    await waitText(page, '[data-testid=download-result]', 'Download refused: your org');

    // Publishing: a first version, an unchanged republication, a revocation.
    await fill(page, 'Public slug', 'owls-at-dawn');
    await click(page, 'Publish', 'button');
    await waitText(page, '[data-testid=publish-result]', 'Published version 1.');
    await waitText(page, '[data-testid=publish-result]', '/shared-insights/owlwatch/owls-at-dawn/');
    await waitText(page, '[data-testid=publication]', 'owls-at-dawn');
    await click(page, 'Republish', 'button');
    await waitText(page, '[data-testid=publish-result]', 'Nothing changed since version 1.');
    await fill(page, 'Reason for revoking', 'superseded');
    await click(page, 'Revoke', 'button');
    await waitText(page, '[data-testid=publication]', 'revoked');
    await waitText(page, '[data-testid=publication-history]', 'revoked');
    await waitText(page, '[data-testid=publication-history]', 'published');
    await screenshot(page, 'insight-publishing');
    assert.deepEqual(await axeViolations(page), []);
    const rows = sql(server, `SELECT event FROM insight_publication_events WHERE insight_id = '${id}' ORDER BY created_at`);
    assert.equal(rows.trim(), 'published\nrevoked');

    // The ledger review lists the publication.
    await goto(page, '/ledger/');
    await waitText(page, 'h1', 'Ledger');
    await waitText(page, '[data-testid=ledger-table]', id);
    await waitText(page, '[data-testid=ledger-table]', 'published');
    await waitText(page, '[data-testid=ledger-table]', 'Insight publications');
    // Its record in the tenant ledger proves out.
    const event = sql(server, `SELECT id FROM insight_publication_events WHERE insight_id = '${id}' AND event = 'published'`).trim();
    await page.click(`tr[data-record="${event}"] button`);
    await waitText(page, `tr[data-record="${event}"] [data-testid=proof-result]`, 'Proof verified');
    await screenshot(page, 'ledger-publication');
  });
});
