// Drives nqdb's MCP endpoint with the SDK's own client, for the end-to-end
// tests: node client.mjs <endpoint URL> <bearer token> '<JSON list of steps>'.
// Each step is {"op": "listTools" | "callTool" | "listPrompts" | "getPrompt" |
// "ping", "name", "arguments", "progress"}; the output's last line is one JSON
// array with each step's {result} or {error: {code, message}}, and for a call
// with "progress" the notifications it received, each of which is also
// written as a line "progress <json>" the moment it arrives.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { CallToolResultSchema } from "@modelcontextprotocol/sdk/types.js";

const [url, token, stepsText] = process.argv.slice(2);
const steps = JSON.parse(stepsText || "[]");
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "nqdb-e2e", version: "1.0.0" });
const out = [];
try {
  await client.connect(transport);
  out.push({ op: "connect", result: { server: client.getServerVersion(), capabilities: client.getServerCapabilities() } });
  for (const step of steps) {
    const entry = { op: step.op };
    const progress = [];
    try {
      switch (step.op) {
        case "listTools":
          entry.result = await client.listTools();
          break;
        case "callTool":
          entry.result = await client.callTool(
            { name: step.name, arguments: step.arguments ?? {} },
            CallToolResultSchema,
            step.progress
              ? {
                  onprogress: (p) => {
                    progress.push(p);
                    process.stdout.write("progress " + JSON.stringify(p) + "\n");
                  },
                }
              : undefined,
          );
          break;
        case "listPrompts":
          entry.result = await client.listPrompts();
          break;
        case "getPrompt":
          entry.result = await client.getPrompt({ name: step.name, arguments: step.arguments ?? {} });
          break;
        case "ping":
          entry.result = await client.ping();
          break;
        default:
          throw new Error(`unknown step ${step.op}`);
      }
    } catch (e) {
      entry.error = { code: e.code ?? null, message: String(e.message ?? e) };
    }
    if (step.progress) entry.progress = progress;
    out.push(entry);
  }
} catch (e) {
  out.push({ op: "connect", error: { code: e.code ?? null, message: String(e.message ?? e) } });
}
await client.close().catch(() => {});
process.stdout.write(JSON.stringify(out) + "\n");
