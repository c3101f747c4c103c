// The MCP SDK's own server for the MCP benchmark: McpServer with eight tools,
// stateless Streamable HTTP (a server and transport per request, no session)
// on a loopback port: node sdk_server.mjs <port>.
import http from 'node:http';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { z } from 'zod';

const TOOLS = ['run_nqql_query', 'ingest-osint-blog', 'nqql-copilot', 'enrich-indicator', 'triage-new-intel', 'draft-insight',
  'suggest-hunts', 'auto-link'];

function build() {
  const server = new McpServer({ name: 'sdk', version: '1.0.0' });
  for (const name of TOOLS) {
    server.registerTool(name, { description: `The ${name} tool.`, inputSchema: { query: z.string().describe('Input.') } },
      async () => ({ content: [{ type: 'text', text: 'ok' }] }));
  }
  return server;
}

http
  .createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', async () => {
      const server = build();
      const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
      res.on('close', () => {
        void transport.close();
        void server.close();
      });
      await server.connect(transport);
      await transport.handleRequest(req, res, body ? JSON.parse(body) : undefined);
    });
  })
  .listen(Number(process.argv[2]), '127.0.0.1');
