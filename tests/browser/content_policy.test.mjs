// The front end under its Content-Security-Policy in the browser: each page
// names its own inline script by its hash and loads without a violation; a
// script the page did not bring is refused, and the harness notes the refusal
// (which would fail the test that caused it). Its Permissions-Policy leaves the
// security-key sign-in to the page and denies the features it does not use.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { Server, goto, launch, openPage, takeViolations } from './harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('content security policy', () => {
  let server;
  let browser;
  before(async () => {
    server = await Server.start();
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('a page allows exactly the inline scripts of its HTML', async () => {
    for (const p of ['/login/', '/graph/', '/no/such/page/']) {
      const r = await fetch(`${server.origin}${p}`);
      const html = await r.text();
      const inline = [...html.matchAll(/<script(?![^>]*\bsrc=)(?![^>]*type="application\/json")[^>]*>([\s\S]*?)<\/script>/g)];
      assert.ok(inline.length > 0, `${p} holds an inline script`);
      const want = [...new Set(inline.map((m) => `'sha256-${createHash('sha256').update(m[1]).digest('base64')}'`))];
      const csp = r.headers.get('content-security-policy');
      const scripts = csp.split('; ').find((d) => d.startsWith('script-src ')).split(' ').slice(1);
      assert.deepEqual(scripts, ["'self'", ...want], p);
      assert.match(csp, /(^|; )frame-ancestors 'self'(;|$)/);
    }
    const api = await fetch(`${server.origin}/api/v1/version`);
    assert.equal(api.headers.get('content-security-policy'), "default-src 'none'; frame-ancestors 'self'");
  });

  test('the pages may use the security-key sign-in and no other listed browser feature', async () => {
    const page = await openPage(browser, server);
    const complaints = [];
    page.on('console', (m) => {
      if (/permissions.policy|feature policy/i.test(m.text())) complaints.push(m.text());
    });
    await goto(page, '/login/');
    const allowed = await page.evaluate(() =>
      Object.fromEntries(['publickey-credentials-get', 'publickey-credentials-create', 'camera', 'microphone', 'geolocation', 'payment', 'usb']
        .map((f) => [f, document.featurePolicy.allowsFeature(f)])));
    assert.deepEqual(allowed, { 'publickey-credentials-get': true, 'publickey-credentials-create': true, camera: false,
      microphone: false, geolocation: false, payment: false, usb: false });
    assert.deepEqual(complaints, [], 'the browser knows every feature the header names');
    assert.deepEqual(page.errors, []);
  });

  test('an injected inline script is refused and noted', async () => {
    const page = await openPage(browser, server);
    await goto(page, '/login/');
    assert.deepEqual(takeViolations(), [], 'the page itself loads without a violation');
    const directive = await page.evaluate(
      () =>
        new Promise((resolve) => {
          document.addEventListener('securitypolicyviolation', (e) => resolve(e.effectiveDirective), { once: true });
          const s = document.createElement('script');
          s.textContent = 'window.injected = true';
          document.head.append(s);
        }),
    );
    assert.equal(directive, 'script-src-elem');
    assert.equal(await page.evaluate(() => window.injected), undefined);
    // The harness hears of it through the page's binding and the console.
    let noted = [];
    for (let i = 0; i < 200 && noted.length < 2; i++) {
      noted = noted.concat(takeViolations());
      if (noted.length < 2) await sleep(50);
    }
    assert.ok(noted.some((v) => v.startsWith('/login/: script-src-elem blocked inline')), noted.join('\n'));
    assert.ok(noted.some((v) => v.startsWith('console: ') && v.includes('script-src')), noted.join('\n'));
    assert.deepEqual(page.errors, []);
  });
});
