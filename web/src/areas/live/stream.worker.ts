// The tab's event stream, held by a worker so that the page itself has no
// request that never ends. It tells the page "open" once connected, the type
// of each event, and "closed" when the stream has ended for good (the browser
// itself retries a connection that was only lost).
/// <reference lib="webworker" />
const source = new EventSource(`${self.location.origin}/api/v1/events/`, { withCredentials: true });
const types = ['nodes_ingested', 'pending_change_queued', 'consortium_invite_pending', 'consortium_updated'];
source.onopen = () => self.postMessage({ state: 'open' });
for (const type of types) source.addEventListener(type, () => self.postMessage({ type }));
source.onerror = () => self.postMessage({ state: source.readyState === EventSource.CLOSED ? 'closed' : 'lost' });
export {};
