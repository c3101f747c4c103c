// The fake intelligence feeds (tests/fakefeeds/fakefeeds.py) of the browser
// tests, with the serve flags that point the fixed feeds at it.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startScriptServer } from './fakebroker.mjs';

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'fakefeeds', 'fakefeeds.py');

export async function startFeeds() {
  const feeds = await startScriptServer(script, 'fake feeds');
  feeds.flags = [
    `--threatfox-url=${feeds.url}/threatfox`, `--urlhaus-url=${feeds.url}/urlhaus`,
    `--malwarebazaar-url=${feeds.url}/mb`, `--otx-url=${feeds.url}/otx`,
  ];
  return feeds;
}
