// The MCP benchmark's load: CLIENTS SDK clients (StreamableHTTPClientTransport)
// connected to URL, each repeating OP ("tools/list" or "ping") for SECONDS;
// prints the requests per second: node bench.mjs <url> <token|-> <op> <seconds> <clients>.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token, op, seconds, clients] = process.argv.slice(2);
const headers = token && token !== '-' ? { Authorization: `Bearer ${token}` } : {};
const connected = [];
for (let i = 0; i < Number(clients); i++) {
  const c = new Client({ name: 'bench', version: '1.0.0' });
  c.onerror = () => {};
  await c.connect(new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } }));
  connected.push(c);
}
let done = 0;
let failed = 0;
const end = Date.now() + Number(seconds) * 1000;
const started = Date.now();
await Promise.all(
  connected.map(async (c) => {
    while (Date.now() < end) {
      try {
        if (op === 'ping') await c.ping();
        else await c.listTools();
        done++;
      } catch {
        failed++;
      }
    }
  }),
);
const rate = done / ((Date.now() - started) / 1000);
await Promise.all(connected.map((c) => c.close().catch(() => {})));
process.stdout.write(`${rate.toFixed(0)} ${failed}\n`);
