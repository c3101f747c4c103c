// The fake federation broker (tests/fakebroker/fakebroker.py) of the browser
// tests, on a claimed loopback port, with its control API.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { claimPort } from './harness.mjs';

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'fakebroker', 'fakebroker.py');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts a fake service script of the tests and waits until it answers:
// {url, control(what, body?), stop()}.
// `args` go after "--port N".
export async function startScriptServer(script, what, args = []) {
  const port = await claimPort();
  const proc = spawn('/usr/bin/python3', [script, '--port', String(port), ...args], { stdio: 'ignore' });
  const url = `http://127.0.0.1:${port}`;
  const control = async (what, body) => {
    const r = await fetch(`${url}/_control/${what}`, body === undefined ? {} : {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    const text = await r.text();
    return text ? JSON.parse(text) : null;
  };
  for (let i = 0; i < 200; i++) {
    try {
      if ((await fetch(`${url}/_control/health`)).ok) return { url, control, stop: () => proc.kill('SIGTERM') };
    } catch {
      /* not listening yet */
    }
    await sleep(50);
  }
  proc.kill('SIGTERM');
  throw new Error(`the ${what} did not start`);
}

export const startBroker = () => startScriptServer(script, 'fake broker');

// The fake Forgejo, analytics host or central marketplace (tests/fakeupstreams/fakeupstream.py).
const upstream = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'fakeupstreams', 'fakeupstream.py');
export const startUpstream = (kind) => startScriptServer(upstream, `fake ${kind}`, ['--kind', kind]);
