// The fake inventory and vulnerability sources (tests/fakeinventory/
// fakeinventory.py) of the browser tests, with the serve flags that point the
// fixed sources at it.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startScriptServer } from './fakebroker.mjs';

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'fakeinventory', 'fakeinventory.py');

export async function startInventorySources() {
  const fake = await startScriptServer(script, 'fake inventory sources');
  fake.flags = [
    `--entra-url=${fake.url}/entra`, `--graph-url=${fake.url}/graph/v1.0`, `--nvd-api-url=${fake.url}/nvd/api`,
    `--nvd-feed-url=${fake.url}/nvd/feed.json.gz`, `--cisa-kev-url=${fake.url}/cisa/kev.json`,
  ];
  return fake;
}
