// A model service in the chat-completions form for the AI pages' browser
// test, on a free loopback port. It answers by what it is asked: the
// connection test with "pong", the technique classifier with `techniques`,
// a skill's first turn with a call of link_evidence between the two nodes of
// `link`, and the turn after a tool's result with the skill's answer.
import http from 'node:http';

export async function startModel() {
  const state = { link: null, techniques: [], requests: 0 };
  const reply = (res, content, toolCalls) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    const message = toolCalls ? { content: '', tool_calls: toolCalls } : { content };
    res.end(JSON.stringify({ model: 'gpt-5', choices: [{ message }], usage: { prompt_tokens: 11, completion_tokens: 7, total_tokens: 18 } }));
  };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      state.requests++;
      if (body.includes("Reply with the single word 'pong'.")) return reply(res, '{"pong":"pong"}');
      if (body.includes('MITRE ATT&CK (Enterprise)')) return reply(res, JSON.stringify({ techniques: state.techniques }));
      if (body.includes('"role":"tool"') || !state.link) return reply(res, JSON.stringify({ links: [], summary: 'linked' }));
      const args = JSON.stringify({ from_id: state.link.from, to_id: state.link.to, edge_type: 'forms' });
      return reply(res, '', [{ id: 'c1', type: 'function', function: { name: 'link_evidence', arguments: args } }]);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, state, stop: () => server.close() };
}
