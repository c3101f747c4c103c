#!/usr/bin/env python3
"""Seeds the hub graph of hub_query.sh through the API and times the
console's 2-hop walk from the hub. Arguments: base URL, cookie header, CSRF
token, the serve's pid (for NQ_BENCH_PERF), the backend's name."""
import json
import os
import signal
import statistics
import subprocess
import sys
import time
import urllib.error
import urllib.request

HUB_EDGES = 7000


def main(base, cookie, csrf, pid, backend):
    nodes_total = int(os.environ.get("NQ_BENCH_NODES", "20000"))
    runs = int(os.environ.get("NQ_BENCH_RUNS", "5"))

    def call(path, body):
        req = urllib.request.Request(base + "/api/v1" + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Cookie": cookie, "X-CSRF-Token": csrf,
                                              "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=600) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()[:500]

    ids = []
    for b in range(0, nodes_total, 1000):
        nodes = [{"type_name": "hbi", "tlp": "white", "properties": {"value": f"n{b + i}", "hash_type": "md5"}}
                 for i in range(min(1000, nodes_total - b))]
        status, body = call("/graph/bulk", {"nodes": nodes})
        assert status == 201, body
        ids.extend(body["node_ids"])
    hub = ids[0]
    state = 12345

    def draw(n):
        nonlocal state
        state = (state * 1103515245 + 12345) % 2147483648
        return state % n

    edges = [{"type_name": "leads_to", "from_node_id": hub, "to_node_id": ids[i]} for i in range(1, HUB_EDGES + 1)]
    for i in range(1, HUB_EDGES + 1):
        for _ in range(2):
            far = ids[1 + HUB_EDGES + draw(nodes_total - 1 - HUB_EDGES)]
            edges.append({"type_name": "leads_to", "from_node_id": ids[i], "to_node_id": far})
    for b in range(0, len(edges), 1000):
        status, body = call("/graph/edges/bulk", {"edges": edges[b:b + 1000]})
        assert status == 201, body
    query = {"query": f'from hbi.id = "{hub}" depth 2'}

    def run():
        start = time.perf_counter()
        status, body = call("/graph/query", query)
        assert status == 200, body
        return (time.perf_counter() - start) * 1000, body

    first, _ = run()  # no index yet
    run()  # builds it
    perf = None
    if os.environ.get("NQ_BENCH_PERF"):
        perf = subprocess.Popen(["perf", "record", "--call-graph", "dwarf,16384", "-F", "500", "-o", os.environ["NQ_BENCH_PERF"], "-p", pid],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
    times = []
    for _ in range(runs):
        ms, body = run()
        times.append(ms)
    if perf:
        perf.send_signal(signal.SIGINT)
        perf.wait()
    print(f"{backend}: {nodes_total} nodes, {len(edges)} edges, a hub of {HUB_EDGES}")
    print(f"answer: {len(body['nodes'])} nodes, {len(body['edges'])} edges, truncated {bool(body.get('truncated'))}")
    print(f"first walk (no index) {first:.0f} ms; median of {runs} with the index {statistics.median(times):.0f} ms")


if __name__ == "__main__":
    main(*sys.argv[1:6])
