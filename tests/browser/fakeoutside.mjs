// The outside services of the enrichment scripts that the browser tests use,
// on a free loopback port: ip-api's geolocation answer, and 500 for anything
// else; `requests` lists the paths seen.
import http from 'node:http';

export async function startOutside() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    if (req.url.startsWith('/json/')) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ status: 'success', country: 'Testland', countryCode: 'TL', city: 'Testville', isp: 'Test ISP' }));
      return;
    }
    res.writeHead(500, { 'Content-Type': 'application/json' });
    res.end('{}');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    stop: () => server.close(),
  };
}
