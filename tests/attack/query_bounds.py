#!/usr/bin/env python3
"""Deep graph queries against a real nqdb on loopback: its resident memory must
stay bounded while they run, /livez must keep answering, and the memory must
fall back once they end.

  python3 tests/attack/query_bounds.py path/to/nqdb

1. One tenant is seeded through the API with NODES file hashes (default
   20,000) joined by three random `leads_to` edges each, so that a few hops
   from any node reach most of the graph.
2. Six queries run at once (the server lets the tenant run six heavy queries
   at once, so that each query's own bounds are what hold the memory), each
   asking for every node six hops out with `limit 1000000`: from-expansions
   with a depth bound and hop chains. Each must be answered 200 with at most
   10,000 nodes, those that reach more marked truncated, or refused with 422
   for reading more than a query may.
3. `count` over every node is answered with the exact number.
Resident anonymous memory is sampled throughout and must stay below RSS_LIMIT_MB
(default 600); it must fall back below IDLE_LIMIT_MB above the level before
the queries (default 200) once they end.
Exit status 0 when every check holds; the failures are printed otherwise.
"""
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from attack import check, failures, free_port, stop  # noqa: E402

NQDB = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/src/cmd/nqdb")
NODES = int(os.environ.get("NODES", "20000"))
RSS_LIMIT_MB = int(os.environ.get("RSS_LIMIT_MB", "600"))
IDLE_LIMIT_MB = int(os.environ.get("IDLE_LIMIT_MB", "200"))
EMAIL, PASSWORD = "ops@example.com", "Correct-Horse-9"


def call(port, method, path, body=None, headers=None, timeout=120.0):
    """(status, parsed JSON body or None)."""
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method)
    req.add_header("Content-Type", "application/json")
    for k, v in (headers or {}).items():
        req.add_header(k, v)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            raw = r.read()
            status = r.status
    except urllib.error.HTTPError as e:
        raw, status = e.read(), e.code
    except OSError:
        return 0, None
    try:
        return status, json.loads(raw)
    except ValueError:
        return status, None


def memory_mb(pid):
    """(anonymous, file-backed) resident MiB. The readers map the SQLite file,
    whose pages count as resident while the kernel keeps them cached; they are
    the file's, not the process's, and are left out of the bounds."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("RssAnon", "RssFile"):
                fields[key] = int(rest.split()[0]) // 1024
    return fields.get("RssAnon", 0), fields.get("RssFile", 0)


def rss_mb(pid):
    return memory_mb(pid)[0]


def livez(port):
    return call(port, "GET", "/livez", timeout=5.0)[0] == 200


def seed(port, auth):
    """NODES hashes in bulk requests of 1000, then two random edges each."""
    ids = []
    for start in range(0, NODES, 1000):
        nodes = [{"type_name": "hbi", "properties": {"value": f"h{i:06d}", "hash_type": "sha256",
                                                      "note": "x" * 200}}
                 for i in range(start, min(NODES, start + 1000))]
        status, body = call(port, "POST", "/api/v1/graph/bulk", {"nodes": nodes}, auth)
        if status != 201:
            return None, f"bulk nodes answered {status}: {str(body)[:200]}"
        ids.extend(body["node_ids"])
    rnd = random.Random(7)
    edges = []
    for i, a in enumerate(ids):
        for _ in range(3):
            edges.append({"type_name": "leads_to", "from_node_id": a, "to_node_id": ids[rnd.randrange(len(ids))]})
    for start in range(0, len(edges), 1000):
        status, body = call(port, "POST", "/api/v1/graph/edges/bulk", {"edges": edges[start:start + 1000]}, auth)
        if status != 201:
            return None, f"bulk edges answered {status}: {str(body)[:200]}"
    return ids, ""


def main():
    port = free_port()
    work = tempfile.mkdtemp(prefix="nq-query-bounds.")
    log = open(os.path.join(work, "out.log"), "w")
    proc = subprocess.Popen([NQDB, "serve", "--test", "--port", str(port), "--metrics-port", "0",
                             "--admin-email", EMAIL, "--admin-password", PASSWORD, "--query-heavy-per-tenant", "6"],
                            cwd=work, stdout=log, stderr=subprocess.STDOUT)
    try:
        for _ in range(300):
            if livez(port):
                break
            time.sleep(0.1)
        check(livez(port), "nqdb answers /livez after start")
        status, body = call(port, "POST", "/api/v1/login/", {"email": EMAIL, "password": PASSWORD})
        check(status == 200 and body and body.get("sessionid"), f"the administrator signs in ({status})")
        if failures:
            return
        auth = {"sessionid": body["sessionid"]}

        began = time.monotonic()
        ids, why = seed(port, auth)
        check(ids is not None, f"seeded {NODES} nodes and {3 * NODES} edges in {time.monotonic() - began:.0f} s {why}")
        if ids is None:
            return
        time.sleep(1.0)
        idle = rss_mb(proc.pid)
        print(f"     resident memory before the queries: {memory_mb(proc.pid)} MiB (anonymous, file)", flush=True)

        queries = [
            'from hbi.value = "h000001" depth 6 limit 1000000',
            'hbi.value = "h000002" >> >> >> >> >> >> limit 1000000',
            'from hbi.value = "h000003" depth between 1 and 6 limit 1000000',
            'hbi.value = "h000004" << << << << << << limit 1000000',
            'from hbi depth 6 limit 1000000',
            'hbi >> >> >> >> >> >> order by value limit 1000000',
        ]
        reach_all = {4, 5}  # these reach every node
        answers = [None] * len(queries)

        def run(i):
            answers[i] = call(port, "POST", "/api/v1/graph/query", {"query": queries[i]}, auth, timeout=300.0)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(queries))]
        peak, live = 0, True
        began = time.monotonic()
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            peak = max(peak, rss_mb(proc.pid))
            live = live and livez(port)
            time.sleep(0.1)
        for t in threads:
            t.join()
        took = time.monotonic() - began
        print(f"     resident memory after the deep queries: {memory_mb(proc.pid)} MiB (anonymous, file)", flush=True)
        check(live, "/livez answered while the deep queries ran")
        check(peak < RSS_LIMIT_MB, f"resident memory during the deep queries {peak} MiB < {RSS_LIMIT_MB} MiB")
        print(f"     the six deep queries took {took:.1f} s", flush=True)
        for i, (q, (status, body)) in enumerate(zip(queries, answers)):
            n = len(body.get("nodes", [])) if status == 200 else -1
            cut = body.get("truncated") if status == 200 else None
            refused = status == 422 and str((body or {}).get("error", "")).startswith("query ")
            check((status == 200 and n <= 10000 and (cut is True or i not in reach_all)) or refused,
                  f"{q!r}: {status}, {n} nodes, truncated={cut} {'' if status == 200 else str(body)[:200]}")

        status, body = call(port, "POST", "/api/v1/graph/query", {"query": "count hbi"}, auth)
        check(status == 200 and body.get("aggregate_count") == NODES,
              f"count hbi answers {NODES} ({status}, {body.get('aggregate_count') if body else None})")

        after = rss_mb(proc.pid)
        for _ in range(50):
            if after < idle + IDLE_LIMIT_MB:
                break
            time.sleep(0.1)
            after = rss_mb(proc.pid)
        check(after < idle + IDLE_LIMIT_MB,
              f"resident memory after the queries {after} MiB < {idle} + {IDLE_LIMIT_MB} MiB (peak {peak} MiB)")
        check(proc.poll() is None and livez(port), "nqdb lives and answers /livez at the end")
    finally:
        stop(proc, log, work)


if __name__ == "__main__":
    main()
    sys.exit(1 if failures else 0)
