// The AI pages in the browser against a fake model service: an organisation
// administrator sets the provider and tests it, follows a skill run and
// confirms its staged edge, keeps an own version of a skill with its policy,
// classifies a text into ATT&CK techniques on a node and applies one, and
// finds the MCP address on the API-key page.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Server, axeViolations, backends, click, fill, goto, launch, pageCall, screenshot, signedInPage, waitText } from './harness.mjs';
import { startModel } from './fakemodel.mjs';

for (const backend of backends()) describe(`on ${backend}`, () => {
  let model;
  let server;
  let browser;
  let page;
  before(async () => {
    model = await startModel();
    server = await Server.start(backend, ['--test', '--outbound-allow-cidrs', '127.0.0.1/32']);
    browser = await launch();
    page = await signedInPage(browser, server);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    model?.stop();
  });
  const call = (method, p, body) => pageCall(page, server, method, p, body);

  test('provider settings and their test', async () => {
    await goto(page, '/settings/ai-provider/');
    await waitText(page, 'h1', 'AI provider');
    await waitText(page, '[role=alert]', 'No provider is set');
    await (await page.waitForSelector('input[type=password]', { timeout: 60000 })).type('sk-test');
    await fill(page, 'Endpoint', model.url);
    await click(page, 'Save');
    await waitText(page, '[data-testid=provider-current]', 'gpt-5-mini');
    await click(page, 'Test connection');
    await waitText(page, '[data-testid=provider-test-ok]', 'The model gpt-5 answered');
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, 'ai-provider');
  });

  test('a skill run followed and its staged edge confirmed', async () => {
    const from = await call('POST', '/graph/nodes', { type_name: 'nbi', properties: { value: 'bad.example', indicator_type: 'domain' } });
    const to = await call('POST', '/graph/nodes', { type_name: 'cluster', properties: { name: 'Harbour Fox' } });
    assert.equal(from.status, 201, JSON.stringify(from.body));
    model.state.link = { from: from.body.id, to: to.body.id };
    const run = await call('POST', '/skills/auto-link/run', { node_ids: [from.body.id] });
    assert.equal(run.status, 202, JSON.stringify(run.body));
    await goto(page, '/ai/runs/');
    await waitText(page, 'h1', 'Skill runs');
    await waitText(page, '[data-testid=runs]', 'auto-link');
    await waitText(page, '[data-testid=stats-24h]', '1');
    await goto(page, `/ai/runs/${run.body.run_id}/`);
    await waitText(page, '[data-testid=run-status]', 'done');
    await waitText(page, '[data-testid=run-tool-calls]', 'link_evidence');
    await waitText(page, '[data-testid=pending-writes]', 'forms');
    assert.deepEqual(await axeViolations(page), []);
    await click(page, 'Confirm writes');
    await waitText(page, '[data-testid=confirm-result]', '1 edges written');
    const detail = await call('GET', `/runs/${run.body.run_id}`);
    assert.equal(detail.body.confirmed, true);
    model.state.link = null;
    await screenshot(page, 'ai-run');
  });

  test('an own version of a skill and its policy', async () => {
    await goto(page, '/settings/skills/');
    await waitText(page, 'h1', 'Skills');
    await click(page, 'Edit auto-link', 'button');
    await waitText(page, '[data-testid=skill-editor]', 'built in');
    await click(page, 'Save own version');
    await waitText(page, '[data-testid=skill-editor]', 'own version');
    await waitText(page, '[data-testid=skills]', 'own version');
    // Found and clicked in one step: the editor is made again when the saved
    // skill is read back, and a switch found before that would be a detached one.
    await page.waitForFunction(() => {
      const sw = document.querySelector('[data-testid=skill-policy]');
      if (!sw || sw.disabled) return false;
      sw.click();
      return true;
    }, { timeout: 60000 });
    await page.waitForFunction(() => document.querySelector('[data-testid=skill-policy]')?.checked === true, { timeout: 60000 });
    for (let i = 0; i < 100 && !(await call('GET', '/tenant/skills/auto-link/policy')).body.auto_approve_writes; i++) {
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal((await call('GET', '/tenant/skills/auto-link/policy')).body.auto_approve_writes, true);
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, 'ai-skills');
  });

  test('techniques classified and applied on a node, and the MCP address', async () => {
    const schemas = await call('GET', '/admin/graph/schemas/');
    const attack = (schemas.body ?? []).find((s) => String(s.name).includes('ATT&CK'));
    assert.ok(attack, JSON.stringify(schemas.body));
    assert.equal((await call('POST', `/admin/graph/schemas/${attack.id}/publish/`)).status, 200);
    const adopted = await call('POST', '/graph/schema/versions/adopt-community', { community_schema_id: attack.id });
    assert.equal(adopted.status, 201, JSON.stringify(adopted.body));
    assert.equal((await call('POST', `/graph/schema/versions/${adopted.body.id}/publish`)).status, 200);
    const group = await call('POST', '/graph/nodes', { type_name: 'group', properties: { name: 'Harbour Fox', external_id: 'G0001' } });
    assert.equal(group.status, 201, JSON.stringify(group.body));
    model.state.techniques = [{ technique_id: 'T1059', name: 'Command and Scripting Interpreter', confidence: 0.9, evidence: 'ran PowerShell' }];
    await goto(page, `/graph/nodes/${group.body.id}/`);
    await fill(page, 'Text to classify', 'They ran PowerShell on the host.');
    await click(page, 'Propose techniques');
    await waitText(page, '[data-testid=classify-panel]', 'T1059 Command and Scripting Interpreter');
    await click(page, 'Apply to this node');
    await waitText(page, '[data-testid=classify-applied]', '1 techniques linked');
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, 'ai-classify');

    await goto(page, '/settings/api-keys/');
    await waitText(page, '[data-testid=mcp-address]', '/api/v1/mcp');
    assert.deepEqual(page.errors, []);
  });
});
