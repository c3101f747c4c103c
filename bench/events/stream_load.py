#!/usr/bin/env python3
"""Event-stream load client: opens N server-sent event streams of one signed-in
session on a running nqdb, publishes events to their tenant through the
--test-only hook POST /__e2e/events, and reports the fan-out rate (frames
delivered per second across all streams) and the server's resident memory.

  stream_load.py --port P --pid PID [--streams 5000] [--events 200] [--batch 4]

Events are published in batches of --batch (below the 8-event buffer of a
stream), and the next batch waits until every stream has received the
previous one, so the figure is delivery throughput, not drops; the time each
batch takes to reach every stream is reported as p50 and p99. The
single-threaded client is usually the
bottleneck of the wall-clock rate; frames per CPU second of the server show
what the server itself spends.
"""
import argparse
import asyncio
import json
import os
import resource
import time
import urllib.request


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sign_in(port, email, password):
    req = urllib.request.Request(
        f"http://127.0.0.1:{port}/api/v1/login/",
        data=json.dumps({"email": email, "password": password}).encode(),
        headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(req) as r:
        body = json.load(r)
        cookie = next(v.split(";")[0] for k, v in r.headers.items()
                      if k.lower() == "set-cookie" and v.startswith("sessionid"))
    return cookie, body["edges"]["tenant"]["id"]


class Stream:
    def __init__(self):
        self.events = 0
        self.waiter = None
        self.target = 0


async def open_stream(port, cookie, st, connected):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 16)
    writer.write(f"GET /api/v1/events/ HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {cookie}\r\n\r\n".encode())
    await writer.drain()
    buf = b""
    while b": connected\n\n" not in buf:
        chunk = await reader.read(4096)
        if not chunk:
            raise RuntimeError("stream closed before ': connected': " + buf[:200].decode(errors="replace"))
        buf += chunk
    connected()
    tail = b""
    while True:
        chunk = await reader.read(65536)
        if not chunk:
            return
        data = tail + chunk
        st.events += data.count(b"\nevent: ") + data.startswith(b"event: ")
        tail = data[-16:]
        if st.waiter and st.events >= st.target and not st.waiter.done():
            st.waiter.set_result(None)


async def publish(port, tenant, n):
    # Plain HTTP/1.1 over one kept-alive connection.
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    body = b'{"total_ingested":1,"feeds":["bench"]}'
    for _ in range(n):
        writer.write((f"POST /__e2e/events?tenant={tenant}&type=nodes_ingested HTTP/1.1\r\nHost: x\r\n"
                      f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body)
        await writer.drain()
        head = await reader.readuntil(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        await reader.readexactly(length)
    writer.close()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--streams", type=int, default=5000)
    ap.add_argument("--events", type=int, default=200)
    ap.add_argument("--batch", type=int, default=4)
    ap.add_argument("--email", default="bench@example.com")
    ap.add_argument("--password", default="Bench-Pass-123")
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, a.streams * 2 + 100)), hard))

    cookie, tenant = sign_in(a.port, a.email, a.password)
    rss0, thr0 = rss_kib(a.pid), threads(a.pid)
    streams = [Stream() for _ in range(a.streams)]
    connected = 0
    all_connected = asyncio.get_running_loop().create_future()

    def on_connected():
        nonlocal connected
        connected += 1
        if connected == a.streams and not all_connected.done():
            all_connected.set_result(None)

    t0 = time.perf_counter()
    tasks = []
    for i, st in enumerate(streams):
        tasks.append(asyncio.create_task(open_stream(a.port, cookie, st, on_connected)))
        if i % 200 == 199:
            await asyncio.sleep(0)  # let the accept queue drain
    await asyncio.wait_for(all_connected, 120)
    t_open = time.perf_counter() - t0
    await asyncio.sleep(1)
    rss1, thr1 = rss_kib(a.pid), threads(a.pid)

    sent = 0
    cpu0 = cpu_seconds(a.pid)
    t0 = time.perf_counter()
    batch_ms = []  # from publishing a batch until every stream has it
    while sent < a.events:
        n = min(a.batch, a.events - sent)
        tb = time.perf_counter()
        loop = asyncio.get_running_loop()
        for st in streams:
            st.target = sent + n
            st.waiter = loop.create_future()
            if st.events >= st.target:
                st.waiter.set_result(None)
        await publish(a.port, tenant, n)
        await asyncio.wait_for(asyncio.gather(*(st.waiter for st in streams)), 60)
        batch_ms.append((time.perf_counter() - tb) * 1000)
        sent += n
    t_pub = time.perf_counter() - t0
    server_cpu = cpu_seconds(a.pid) - cpu0
    delivered = sum(st.events for st in streams)
    rss2 = rss_kib(a.pid)

    print(json.dumps({
        "streams": a.streams,
        "open_seconds": round(t_open, 2),
        "events_published": sent,
        "frames_delivered": delivered,
        "frames_expected": sent * a.streams,
        "fanout_frames_per_second": round(delivered / t_pub),
        "publish_seconds": round(t_pub, 2),
        "batch_delivery_ms_p50": round(sorted(batch_ms)[len(batch_ms) // 2], 1),
        "batch_delivery_ms_p99": round(sorted(batch_ms)[min(len(batch_ms) - 1, len(batch_ms) * 99 // 100)], 1),
        "server_cpu_seconds": round(server_cpu, 2),
        "frames_per_server_cpu_second": round(delivered / server_cpu) if server_cpu > 0 else None,
        "rss_mib_before_streams": round(rss0 / 1024, 1),
        "rss_mib_with_streams": round(rss1 / 1024, 1),
        "rss_kib_per_stream": round((rss1 - rss0) / a.streams, 1),
        "rss_mib_after_publishing": round(rss2 / 1024, 1),
        "threads_before": thr0,
        "threads_with_streams": thr1,
    }, indent=2))
    for t in tasks:
        t.cancel()


if __name__ == "__main__":
    asyncio.run(main())
