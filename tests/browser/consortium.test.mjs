// The consortium pages in the browser: the list and creation, a consortium's
// members, its invitations (link and passphrase shown once, approval,
// revocation), accepting an invitation link, leaving and dissolving. Sign-in
// and the profile come from the real server; the consortium routes are
// answered by the in-page stand-in of consortium_mock.mjs, so the run does
// not depend on the database and runs on SQLite alone.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { ADMIN, Server, axeViolations, click, fill, goto, landed, launch, noDialog, openPage, screenshot, signIn, waitText } from './harness.mjs';
import { ConsortiumMock } from './consortium_mock.mjs';

const org = (name) => ({ id: randomUUID(), name });
const shown = (page) => page.evaluate(() => document.body.innerText);
// The list has come: its table, or the note that there is none.
const listed = (page) =>
  page.waitForFunction(() => document.querySelector('[data-testid=consortium-table]') || document.body.innerText.includes('belongs to no consortium'), { timeout: 60000 });
const at = (page, re) => page.waitForFunction((src) => new RegExp(src).test(location.pathname + location.search), { timeout: 60000 }, re.source);

describe('consortium pages', () => {
  let server;
  let browser;
  let mock;
  let tenant;
  before(async () => {
    server = await Server.start('sqlite');
    browser = await launch();
    const call = await server.client();
    const me = (await call('GET', '/profile/')).body;
    tenant = me.edges.tenant;
    mock = new ConsortiumMock(server.origin, { tenant, user: { id: me.id, email: me.email, username: me.username } });
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  // The stand-in is attached before sign-in: turning interception on later
  // races the live-updates worker that the signed-in shell starts.
  async function mockedPage() {
    const page = await openPage(browser, server);
    await mock.attach(page);
    await signIn(page);
    await landed(page);
    return page;
  }
  async function clean(page, name) {
    await screenshot(page, name);
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(page.foreign, []);
    assert.deepEqual(page.errors, []);
  }

  test('an empty list; a consortium made with a name alone is private, owned by the organisation and listed; a refusal stays in the form', async () => {
    const page = await mockedPage();
    await goto(page, '/consortium/');
    await waitText(page, 'main', 'Your organisation belongs to no consortium yet.');
    await click(page, 'New consortium');
    await fill(page, 'Name', 'Northern Ring');
    await click(page, 'Create');
    await at(page, /^\/consortium\/[0-9a-f-]{36}\/$/);
    await waitText(page, 'h1', 'Northern Ring');
    await waitText(page, '[data-testid=member-table]', tenant.name);
    const [made] = mock.made('POST', /^\/consortium\/$/);
    assert.deepEqual(JSON.parse(made.body), { name: 'Northern Ring', slug: '', description: '', visibility: 'private' });
    assert.notEqual(made.csrf, '', 'a write carries the CSRF token');
    await clean(page, 'consortium-detail');

    await goto(page, '/consortium/');
    await waitText(page, '[data-testid=consortium-table]', 'Northern Ring');
    const rows = await page.$$eval('[data-testid=consortium-table] tbody tr', (r) => r.map((x) => [...x.cells].map((c) => c.textContent)));
    assert.deepEqual(rows, [['Northern Ring', 'Northern Ring', 'Private', '1', 'owner']]);
    await clean(page, 'consortium-list');

    // The public kinds are for platform administrators (role type "admin"); the first
    // administrator of a local installation is an operator who administers the organisation.
    await click(page, 'New consortium');
    await fill(page, 'Name', 'Open Sea');
    await waitText(page, '[data-testid=visibility]', 'Private: members join by invitation only');
    assert.equal(await page.$('[role=dialog] input[type=radio]'), null);
    // A refusal of the server stays in the form.
    mock.caller.orgAdmin = false;
    try {
      await click(page, 'Create');
      await waitText(page, '[role=dialog]', 'consortium admin role required');
    } finally {
      mock.caller.orgAdmin = true;
    }
  });

  test('the owner invites: link and passphrase shown once and revocable; accepted invitations approved or revoked', async () => {
    const own = mock.seed({ name: 'Harbour Watch', owner: tenant, description: 'port traffic' });
    const beta = org('Beta Org');
    const gamma = org('Gamma Org');
    mock.invite(own.id, { acceptedBy: beta });
    mock.invite(own.id, { acceptedBy: gamma });
    const page = await mockedPage();
    await goto(page, `/consortium/${own.id}/`);
    await waitText(page, '[data-testid=pending-invites]', 'Gamma Org');
    // The details: a field left empty keeps its value.
    await click(page, 'Edit details');
    await fill(page, 'Name', 'Harbour Watch North');
    await page.$eval('[role=dialog] textarea', (t) => t.select());
    await page.keyboard.press('Backspace');
    await click(page, 'Save');
    await waitText(page, 'h1', 'Harbour Watch North');
    await noDialog(page);
    assert.deepEqual(JSON.parse(mock.made('PUT', /^\/consortium\/[0-9a-f-]{36}\/$/).at(-1).body), { name: 'Harbour Watch North', description: '' });
    await waitText(page, 'main', 'port traffic');

    // With the suggested passphrase.
    await click(page, 'Create invitation');
    await waitText(page, '[data-testid=invite-created]', 'Neither is shown again');
    const link = await page.$eval('[data-testid=invite-link]', (e) => e.textContent);
    const passphrase = await page.$eval('[data-testid=invite-passphrase]', (e) => e.textContent);
    const first = mock.made('POST', /\/invites\/$/).at(-1);
    assert.deepEqual(JSON.parse(first.body), { passphrase });
    assert.match(passphrase, /^([a-z2-9]{4}-){4}[a-z2-9]{4}$/);
    assert.match(link, new RegExp(`^${server.origin}/consortium/\\?invite=[0-9a-f]{64}$`));
    await clean(page, 'consortium-invite-created');
    const token = link.split('=')[1];
    const firstId = mock.invites.at(-1).rec.id;
    await click(page, 'Revoke this invitation');
    await page.waitForSelector('[data-testid=invite-created]', { hidden: true });
    assert.equal(mock.made('DELETE', new RegExp(`/invites/${firstId}/$`)).length, 1);
    assert.ok(!mock.invites.some((i) => i.rec.id === firstId));

    // Without one: the body is {} and no passphrase is shown; a failed broker registration is told;
    // once dismissed the token is gone from the page.
    mock.broker = { status: 'error', error: 'could not reach broker' };
    await click(page, 'Protect with a passphrase');
    await click(page, 'Create invitation');
    await waitText(page, '[data-testid=invite-created]', 'Hand the link to the organisation');
    await waitText(page, '[data-testid=broker-status]', '(error: could not reach broker)');
    mock.broker = null;
    assert.equal(mock.made('POST', /\/invites\/$/).at(-1).body, '{}');
    assert.equal(await page.$('[data-testid=invite-passphrase]'), null);
    const second = (await page.$eval('[data-testid=invite-link]', (e) => e.textContent)).split('=')[1];
    await click(page, 'Done');
    await page.waitForSelector('[data-testid=invite-created]', { hidden: true });
    await goto(page, `/consortium/${own.id}/`);
    await waitText(page, '[data-testid=pending-invites]', 'Beta Org');
    for (const t of [token, second]) assert.ok(!(await page.content()).includes(t), 'the token is shown once only');

    await click(page, 'Approve Beta Org');
    await waitText(page, '[data-testid=member-table]', 'Beta Org');
    await page.waitForFunction(() => !document.querySelector('[data-testid=pending-invites]')?.textContent.includes('Beta Org'), { timeout: 60000 });
    await click(page, 'Revoke the invitation of Gamma Org');
    await waitText(page, 'main', 'No organisation waits for approval.');
    assert.ok(!(await shown(page)).includes('Gamma Org'));
    assert.deepEqual(page.errors, []);
  });

  test('an invitation link: signed out, through sign-in back to it; a wrong passphrase refused; accepted once, then refused', async () => {
    const delta = org('Delta Org');
    const theirs = mock.seed({ name: 'Delta Circle', owner: delta });
    const { token } = mock.invite(theirs.id, { passphrase: 'open-sesame' });
    const page = await openPage(browser, server);
    await mock.attach(page);
    await goto(page, `/consortium/?invite=${token}`);
    await at(page, /^\/login\//);
    await fill(page, 'E-mail', ADMIN.email);
    await fill(page, 'Password', ADMIN.password);
    await click(page, 'Sign in');
    await at(page, new RegExp(`^/consortium/\\?invite=${token}$`));
    await waitText(page, '[data-testid=accept-invite]', 'Invitation to a consortium');

    await fill(page, 'Passphrase', 'guess');
    await click(page, 'Accept invitation');
    await waitText(page, '[data-testid=error]', 'incorrect passphrase');
    await fill(page, 'Passphrase', 'open-sesame');
    await click(page, 'Accept invitation');
    await waitText(page, '[data-testid=accept-invite]', 'Invite accepted and pending owner approval.');
    // The used token leaves the address bar; the consortium is not listed before the owner approves.
    await at(page, /^\/consortium\/$/);
    await listed(page);
    assert.ok((await shown(page)).includes('Invite accepted and pending owner approval.'));
    assert.ok(!(await shown(page)).includes('Delta Circle'));
    const accepts = mock.made('POST', /^\/consortium\/invites\/[0-9a-f]{64}\/accept\/$/);
    assert.deepEqual(accepts.map((c) => JSON.parse(c.body)), [{ passphrase: 'guess' }, { passphrase: 'open-sesame' }]);
    await clean(page, 'consortium-invite-accepted');

    await goto(page, `/consortium/?invite=${token}`);
    await fill(page, 'Passphrase', 'open-sesame');
    await click(page, 'Accept invitation');
    await waitText(page, '[data-testid=error]', 'invite has already been accepted');
  });

  test('a member leaves with a reason (the org-admin refusal shown first); the owner dissolves once the last member is removed', async () => {
    const echo = mock.seed({ name: 'Echo Group', owner: org('Echo Org'), others: [tenant] });
    const page = await mockedPage();
    await goto(page, `/consortium/${echo.id}/`);
    await waitText(page, '[data-testid=member-table]', 'Echo Org');
    const labels = await page.$$eval('button', (b) => b.map((x) => x.textContent));
    assert.ok(!labels.includes('Dissolve consortium') && !labels.includes('Create invitation') && !labels.includes('Edit details'));
    mock.caller.orgAdmin = false;
    await click(page, 'Leave consortium');
    await fill(page, 'Reason (optional)', 'reorganising');
    await click(page, 'Leave');
    await waitText(page, '[role=dialog]', 'org admin role required');
    mock.caller.orgAdmin = true;
    await click(page, 'Leave');
    await at(page, /^\/consortium\/$/);
    await noDialog(page);
    await listed(page);
    const left = mock.made('POST', new RegExp(`^/consortium/${echo.id}/leave/$`));
    assert.deepEqual(left.map((c) => JSON.parse(c.body)), [{ reason: 'reorganising' }, { reason: 'reorganising' }]);
    assert.ok(!mock.isMember(echo.id, tenant.id));
    assert.ok(!(await shown(page)).includes('Echo Group'));

    const fox = mock.seed({ name: 'Foxtrot', owner: tenant, others: [org('Golf Org')] });
    await goto(page, `/consortium/${fox.id}/`);
    await click(page, 'Dissolve consortium');
    await waitText(page, '[role=dialog]', 'It still has 1 other member');
    await click(page, 'Dissolve');
    await waitText(page, '[role=dialog]', 'cannot delete a consortium that still has members');
    await click(page, 'Cancel');
    await noDialog(page);
    await click(page, 'Remove Golf Org', 'button');
    await click(page, 'Remove member');
    await page.waitForFunction(() => !document.querySelector('[data-testid=member-table]').textContent.includes('Golf Org'), { timeout: 60000 });
    await noDialog(page);
    await click(page, 'Dissolve consortium');
    await click(page, 'Dissolve');
    await at(page, /^\/consortium\/$/);
    assert.equal(mock.made('DELETE', new RegExp(`^/consortium/${fox.id}/$`)).length, 2);
    assert.ok(!mock.consortia.some((c) => c.id === fox.id));
    await listed(page);
    assert.ok(!(await shown(page)).includes('Foxtrot'));

    // A consortium the organisation is no member of is not found.
    await goto(page, `/consortium/${randomUUID()}/`);
    await waitText(page, '[data-testid=error]', 'not found');
    assert.deepEqual(page.errors, []);
  });
});
