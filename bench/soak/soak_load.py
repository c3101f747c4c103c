#!/usr/bin/env python3
"""Mixed load client of the soak benchmark: drives a running nqdb with reads
(a node by id, lists of 50, a cluster's neighbours, one- and two-hop queries),
writes (nodes, edges, CSV imports) and open event streams at once, and
samples the size of the SQLite write-ahead log file meanwhile.

  soak_load.py --base URL --cookie COOKIE --csrf TOKEN --wal PATH
               [--duration 60] [--connections 64] [--procs 4] [--streams 500]

Prints per kind of request the count, the failures and the p99 in ms, the
503 answers, and then "wal peak N MiB" (the largest log file seen) and the
log's size at the end.
"""
import argparse
import http.client
import json
import multiprocessing
import os
import random
import socket
import threading
import time
import urllib.parse

MIB = 1 << 20


class Api:
    def __init__(self, base, cookie, csrf):
        u = urllib.parse.urlparse(base)
        self.host, self.port = u.hostname, u.port
        self.headers = {"Cookie": cookie, "X-CSRF-Token": csrf}
        self.conn = None

    def call(self, method, path, body=None, ctype="application/json"):
        headers = dict(self.headers)
        if body is not None:
            headers["Content-Type"] = ctype
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = http.client.HTTPConnection(self.host, self.port, timeout=60)
            try:
                self.conn.request(method, "/api/v1" + path, body=body, headers=headers)
                r = self.conn.getresponse()
                data = r.read()
                return r.status, data
            except (http.client.HTTPException, OSError):
                self.conn.close()
                self.conn = None
                if attempt:
                    return 0, b""
        return 0, b""


def csv_of(prefix, n):
    rows = "".join(f"hbi,{prefix}-{i}\n" for i in range(n))
    return "type,value\n" + rows


def multipart(text):
    b = "soakboundary7f3a"
    body = (f"--{b}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"in.csv\"\r\n"
            f"Content-Type: text/csv\r\n\r\n{text}\r\n--{b}--\r\n")
    return body.encode(), f"multipart/form-data; boundary={b}"


def seed(api, hbis, clusters):
    # Queries are limited per tenant and minute: the load is not to meet that.
    st, data = api.call("PUT", "/admin/config/", json.dumps({"rate_limit_query_per_min": 100000}))
    if st != 200:
        raise SystemExit(f"raising the query limit: {st} {data[:200]!r}")
    cluster_ids = []
    for i in range(clusters):
        st, data = api.call("POST", "/graph/nodes",
                            json.dumps({"type_name": "cluster", "properties": {"name": f"soak-cluster-{i}"}}))
        if st != 201:
            raise SystemExit(f"seeding a cluster: {st} {data[:200]!r}")
        cluster_ids.append(json.loads(data)["id"])
    body, ctype = multipart(csv_of("seed", hbis))
    st, data = api.call("POST", "/graph/import/csv", body, ctype)
    if st not in (200, 201, 207):
        raise SystemExit(f"seeding nodes: {st} {data[:200]!r}")
    hbi_ids = []
    for page in range(5):
        st, data = api.call("GET", f"/graph/nodes?type_name=hbi&limit=100&offset={page * 100}")
        listed = json.loads(data) if st == 200 else []
        hbi_ids += [n["id"] for n in listed if isinstance(n, dict) and "id" in n]
    if not hbi_ids:
        raise SystemExit(f"listing seeded nodes: {st} {data[:200]!r}")
    for i, h in enumerate(hbi_ids * 4):
        api.call("POST", "/graph/edges", json.dumps(
            {"type_name": "forms", "from_node_id": h, "to_node_id": cluster_ids[i % clusters]}))
    return hbi_ids, cluster_ids


def worker(args, hbi_ids, cluster_ids, until, out, tag):
    api = Api(args.base, args.cookie, args.csrf)
    rnd = random.Random(tag)
    stats = {}
    mine = list(hbi_ids)
    n = 0

    def record(kind, st, t0):
        s = stats.setdefault(kind, {"n": 0, "fail": 0, "503": 0, "ms": [], "by": {}})
        s["n"] += 1
        if st >= 400 or st == 0:
            s["fail"] += 1
            s["by"][st] = s["by"].get(st, 0) + 1
        if st == 503:
            s["503"] += 1
        s["ms"].append((time.monotonic() - t0) * 1000)

    while time.monotonic() < until:
        op = rnd.random()
        t0 = time.monotonic()
        if op < 0.25:
            st, _ = api.call("GET", f"/graph/nodes/{rnd.choice(mine)}")
            record("node", st, t0)
        elif op < 0.42:
            st, _ = api.call("GET", "/graph/nodes?limit=50" + ("&type_name=hbi" if rnd.random() < 0.5 else ""))
            record("list", st, t0)
        elif op < 0.57:
            st, _ = api.call("GET", f"/graph/nodes/{rnd.choice(cluster_ids)}/neighbors")
            record("neighbours", st, t0)
        elif op < 0.67:
            pick = rnd.random()
            if pick < 0.45:  # a cluster's two-hop neighbourhood
                q = f'from cluster.name = "soak-cluster-{rnd.randrange(len(cluster_ids))}" depth 2'
            elif pick < 0.9:  # a seeded indicator's one-hop neighbourhood
                q = f'from hbi.value = "seed-{rnd.randrange(args.seed_nodes)}" depth 1'
            else:  # a long read: a thousand indicators
                q = "hbi limit 1000"
            st, _ = api.call("POST", "/graph/query", json.dumps({"query": q}))
            record("query", st, t0)
        elif op < 0.85:
            n += 1
            st, data = api.call("POST", "/graph/nodes", json.dumps(
                {"type_name": "nbi", "properties": {"value": f"w{tag}-{n}.soak.example", "indicator_type": "domain"}}))
            record("node write", st, t0)
            if st == 201 and len(mine) < 5000:
                mine.append(json.loads(data)["id"])
        else:
            st, _ = api.call("POST", "/graph/edges", json.dumps(
                {"type_name": "forms", "from_node_id": rnd.choice(mine), "to_node_id": rnd.choice(cluster_ids)}))
            record("edge write", st, t0)
    out.put(stats)


def importer(args, until, out, tag):
    api = Api(args.base, args.cookie, args.csrf)
    stats = {"n": 0, "fail": 0, "503": 0, "ms": []}
    i = 0
    while time.monotonic() < until:
        i += 1
        body, ctype = multipart(csv_of(f"imp{tag}-{i}", 500))
        t0 = time.monotonic()
        st, _ = api.call("POST", "/graph/import/csv", body, ctype)
        stats["n"] += 1
        stats["fail"] += st >= 400 or st == 0
        stats["503"] += st == 503
        stats["ms"].append((time.monotonic() - t0) * 1000)
        time.sleep(1)
    out.put({"import": stats})


def proc_main(args, hbi_ids, cluster_ids, until, out, first, count):
    threads = [threading.Thread(target=worker, args=(args, hbi_ids, cluster_ids, until, out, first + i))
               for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def hold_streams(args, n, stop):
    u = urllib.parse.urlparse(args.base)
    socks = []
    for _ in range(n):
        s = socket.create_connection((u.hostname, u.port))
        s.sendall((f"GET /api/v1/events/ HTTP/1.1\r\nHost: {u.hostname}\r\nCookie: {args.cookie}\r\n"
                   "Accept: text/event-stream\r\n\r\n").encode())
        s.setblocking(False)
        socks.append(s)
    while not stop.is_set():
        for s in socks:
            try:
                s.recv(65536)
            except BlockingIOError:
                pass
            except OSError:
                pass
        stop.wait(0.5)
    for s in socks:
        s.close()


def p99(ms):
    if not ms:
        return 0.0
    ms = sorted(ms)
    return ms[min(len(ms) - 1, int(len(ms) * 0.99))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--base", required=True)
    ap.add_argument("--cookie", required=True)
    ap.add_argument("--csrf", required=True)
    ap.add_argument("--wal", required=True)
    ap.add_argument("--duration", type=float, default=60)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--procs", type=int, default=4)
    ap.add_argument("--streams", type=int, default=500)
    ap.add_argument("--seed-nodes", type=int, default=20000)
    args = ap.parse_args()

    api = Api(args.base, args.cookie, args.csrf)
    hbi_ids, cluster_ids = seed(api, args.seed_nodes, 20)
    stop = threading.Event()
    streams = threading.Thread(target=hold_streams, args=(args, args.streams, stop))
    streams.start()

    peak = 0

    def sample():
        nonlocal peak
        while not stop.is_set():
            try:
                peak = max(peak, os.stat(args.wal).st_size)
            except FileNotFoundError:
                pass
            stop.wait(0.1)

    sampler = threading.Thread(target=sample)
    sampler.start()
    until = time.monotonic() + args.duration
    out = multiprocessing.Queue()
    per = [args.connections // args.procs + (i < args.connections % args.procs) for i in range(args.procs)]
    procs = [multiprocessing.Process(target=proc_main, args=(args, hbi_ids, cluster_ids, until, out, sum(per[:i]), c))
             for i, c in enumerate(per)]
    procs.append(multiprocessing.Process(target=importer, args=(args, until, out, 0)))
    for p in procs:
        p.start()
    totals = {}
    for _ in range(args.connections + 1):
        for kind, s in out.get().items():
            t = totals.setdefault(kind, {"n": 0, "fail": 0, "503": 0, "ms": [], "by": {}})
            for st, c in s.get("by", {}).items():
                t["by"][st] = t["by"].get(st, 0) + c
            t["n"] += s["n"]
            t["fail"] += s["fail"]
            t["503"] += s["503"]
            t["ms"] += s["ms"]
    for p in procs:
        p.join()
    stop.set()
    sampler.join()
    streams.join()
    for kind in sorted(totals):
        t = totals[kind]
        print(f"{kind:12} {t['n']:8d} requests  {t['fail']:6d} failed  {t['503']:6d} answered 503  "
              f"p99 {p99(t['ms']):8.1f} ms" +
              ("  (" + ", ".join(f"{c} x {st or 'no answer'}" for st, c in sorted(t["by"].items())) + ")" if t["by"] else ""))
    try:
        end = os.stat(args.wal).st_size
    except FileNotFoundError:
        end = 0
    print(f"wal at end {end / MIB:.0f} MiB")
    print(f"wal peak {peak / MIB:.0f} MiB")


if __name__ == "__main__":
    main()
