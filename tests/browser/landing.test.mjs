// Where a sign-in lands: the landing page that the server names for the user
// (the dashboard for all but researchers, the bounty board for researchers
// where the marketplace is).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { ADMIN, Server, addTenant, addUser, backends, landed, launch, openPage, signIn, waitText } from './harness.mjs';

const RESEARCHER = { email: 'hunter@example.com', password: ADMIN.password };

for (const backend of backends()) describe(`sign-in landing on ${backend}`, () => {
  let server;
  let browser;
  before(async () => {
    const sqlite = backend === 'sqlite' ? ['--sqlite-dsn', 'nq.db'] : [];
    server = await Server.start(backend, ['--deployment', 'hosted', '--marketplace', ...sqlite]);
    browser = await launch();
    addUser(server, RESEARCHER, 'researcher', addTenant(server, 'Hunters'));
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('each user lands where the server says', async () => {
    const cases = [
      [ADMIN, '/dashboard/', 'h1', 'Dashboard'],
      [RESEARCHER, '/bounties/', 'h1', 'Bounties'],
    ];
    for (const [who, path, sel, heading] of cases) {
      const page = await openPage(browser, server);
      await signIn(page, who);
      await landed(page, path);
      await waitText(page, sel, heading);
      assert.deepEqual(page.errors, [], who.email);
    }
  });
});
