#!/usr/bin/env bash
# Graph benchmark: starts nqdb on loopback (SQLite file, or BACKEND=postgres on
# a fresh database of the server NQ_TEST_PG_DSN names), seeds NODES nodes and
# EDGES edges through the node and edge stores (and times the same node rows
# inserted raw), then drives wrk at GET node by id, a filtered list of 50 and
# the neighbours of a node with 50 edges, each beside /api/v1/version and
# beside the raw SQL of the same read, and nginx sending static files of the
# answers' sizes (the ceiling for answers that large), all in this one run;
# then the same reads again while a second client creates a node every 10 ms.
# Each read's "vs limit" is its rate over 1 / (1/raw SQL rate + 1/version
# rate): the same read's SQL followed by a bare request.
#
#   bash bench/graph/run.sh [build dir]
#
# BEFORE=<build dir> also drives the nqdb of that build, on a copy of the
# seeded database in the same run (a second server beside the first: one serve
# holds a database at a time), so that two builds are compared under the same
# load; its neighbours are driven once more with one
# trigger of its whole-answer counter dropped (that build kept whole
# neighbours answers: this is the read made afresh).
#
# Environment: NODES (default 100000), EDGES (300000), DURATION (seconds, 10),
# CONNECTIONS (32), THREADS (4), SEED_ONLY (1: stop after the seeding figures), WRITE_MS (10),
# BACKEND (sqlite or postgres), PROFILE (READ:FILE[,READ:FILE...], READ one of node,
# list, neighbours: perf records the server while wrk drives that read;
# PERF_CALLGRAPH, default -g, e.g. "--call-graph dwarf"). On PostgreSQL the raw copies are INSERT ...
# SELECT of the seeded rows into copies of the table without and with its
# indexes.
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${1:-build}
NQDB=$(readlink -f "$BUILD/src/cmd/nqdb")
BENCH=$(readlink -f "$BUILD/bench/graph/graph_bench")
NODES=${NODES:-100000}
EDGES=${EDGES:-300000}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-32}
THREADS=${THREADS:-4}
BACKEND=${BACKEND:-sqlite}
for f in "$NQDB" "$BENCH"; do [ -x "$f" ] || { echo "missing $f (build nqdb and graph_bench)"; exit 1; }; done
command -v wrk >/dev/null || { echo "missing wrk (bash scripts/setup.sh)"; exit 1; }

. bench/lib.sh
. bench/graph/lib.sh
nq_bench_server nq-graph-bench "$BACKEND"
nq_graph_session

echo "== $BACKEND: seeding $NODES nodes, $EDGES edges through the stores"
seed=$("$BENCH" seed "$db" "$tenant" "$actor" "$NODES" "$EDGES")
echo "$seed"
node=$(sed -n 's/^node_id=//p' <<<"$seed")
hub=$(sed -n 's/^hub_id=//p' <<<"$seed")
if [ "$BACKEND" = postgres ]; then
  sql "CREATE TABLE raw_nodes (LIKE graph_nodes); CREATE TABLE raw_nodes_indexed (LIKE graph_nodes INCLUDING ALL);
       CREATE TABLE raw_edges (LIKE graph_edges); CREATE TABLE raw_edges_indexed (LIKE graph_edges INCLUDING ALL)"
  per_s() { python3 -c "print(round($1 / ($2 / 1000)))"; }
  n_nodes=$(sql "SELECT count(*) FROM graph_nodes")
  n_edges=$(sql "SELECT count(*) FROM graph_edges")
  seed+="
raw_nodes_per_s=$(per_s "$n_nodes" "$(nq_pg_ms "INSERT INTO raw_nodes SELECT * FROM graph_nodes")")
raw_indexed_nodes_per_s=$(per_s "$n_nodes" "$(nq_pg_ms "INSERT INTO raw_nodes_indexed SELECT * FROM graph_nodes")")
raw_edges_per_s=$(per_s "$n_edges" "$(nq_pg_ms "INSERT INTO raw_edges SELECT * FROM graph_edges")")
raw_indexed_edges_per_s=$(per_s "$n_edges" "$(nq_pg_ms "INSERT INTO raw_edges_indexed SELECT * FROM graph_edges")")"
  sql "DROP TABLE raw_nodes, raw_nodes_indexed, raw_edges, raw_edges_indexed; ANALYZE"
fi
rate_of() { sed -n "s/^$1=//p" <<<"$seed" | tail -1; }
python3 - "$(rate_of nodes_per_s)" "$(rate_of single_nodes_per_s)" "$(rate_of raw_nodes_per_s)" \
  "$(rate_of raw_indexed_nodes_per_s)" "$(rate_of edges_per_s)" "$(rate_of single_edges_per_s)" \
  "$(rate_of raw_edges_per_s)" "$(rate_of raw_indexed_edges_per_s)" <<'PY'
import sys
n, n1, nr, ni, e, e1, er, ei = (float(x) for x in sys.argv[1:9])
for what, b, one, raw, idx in (("nodes", n, n1, nr, ni), ("edges", e, e1, er, ei)):
    print(f"{what}: batched {b:.0f}/s ({b/raw:.3f} of raw table, {b/idx:.3f} of raw with indexes), "
          f"one by one {one:.0f}/s ({one/raw:.3f}, {one/idx:.3f}); raw {raw:.0f}/s, raw with indexes {idx:.0f}/s")
PY
python3 - "$(rate_of edges_per_s)" "$(rate_of call_edges_per_s)" "$(rate_of raw_indexed_edges_per_s)" <<'PY'
import sys
e, call, idx = (float(x) for x in sys.argv[1:4])
print(f"edges: batched with a commit per batch {call:.0f}/s ({call/idx:.3f} of raw with indexes), "
      f"held across batches {e:.0f}/s ({e/idx:.3f}); held / per batch {e/call:.2f}")
PY
[ "$BACKEND" = postgres ] || python3 - "$(rate_of edges_per_s)" "$(rate_of raw_same_edges_per_s)" \
  "$(rate_of call_edges_per_s)" <<'PY'
import sys
e, same, call = (float(x) for x in sys.argv[1:4])
print(f"edges: batched {e/same:.3f} of the same rows raw ({same:.0f}/s: the stored edge rows, random ends, "
      f"copied into the table with its indexes; a commit per batch {call/same:.3f})")
PY
[ "${SEED_ONLY:-0}" = 1 ] && exit 0

rate() {  # path [read name] [base] [cookie] -> requests/s
  local perf_pid="" p
  for p in ${PROFILE:+${PROFILE//,/ }}; do
    if [ "${p%%:*}" = "${2:-}" ]; then
      perf record ${PERF_CALLGRAPH:--g} -F 999 -p "$nq_pid" -o "${p#*:}" -- sleep "$DURATION" >/dev/null 2>&1 &
      perf_pid=$!
    fi
  done
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" -H "Cookie: ${4:-$cookie}" "${3:-$base}$1" | awk '/Requests\/sec/ {print $2}'
  [ -z "$perf_pid" ] || wait "$perf_pid" || true
}
reads() {  # base cookie -> "version node list neighbours"
  echo "$(rate /api/v1/version "" "$1" "$2") $(rate "/api/v1/graph/nodes/$node" node "$1" "$2")" \
    "$(rate "/api/v1/graph/nodes?type_name=hbi&limit=50" list "$1" "$2") $(rate "/api/v1/graph/nodes/$hub/neighbors" neighbours "$1" "$2")"
}
# A second client creating a node every WRITE_MS ms through the route of the
# server at BASE (the session of COOKIE, the CSRF token TOKEN), until killed;
# it prints how many it created.
writer_start() {
  python3 - "$1" "$2" "$3" "${WRITE_MS:-10}" <<'PY' &
import http.client, json, signal, sys, time, urllib.parse
base, cookie, csrf, ms = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
u = urllib.parse.urlparse(base)
c = http.client.HTTPConnection(u.hostname, u.port)
made, failed, stop = 0, 0, False
def end(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, end)
i = 0
while not stop:
    i += 1
    body = json.dumps({"type_name": "hbi", "properties": {"value": f"written-{time.time_ns()}-{i}", "hash_type": "sha256"}})
    try:
        c.request("POST", "/api/v1/graph/nodes", body, {"Cookie": cookie, "X-CSRF-Token": csrf, "Content-Type": "application/json"})
        r = c.getresponse()
        text = r.read()
        if r.status == 201:
            made += 1
        else:
            failed += 1
            if failed == 1:
                print(f"writer: {r.status} {text[:200]!r}", file=sys.stderr)
    except Exception:
        failed += 1
        c = http.client.HTTPConnection(u.hostname, u.port)
    time.sleep(ms / 1000)
print(f"writer: {made} nodes created, {failed} failed", file=sys.stderr)
PY
  writer_pid=$!
}
writer_stop() { kill -TERM "$writer_pid" 2>/dev/null || true; wait "$writer_pid" 2>/dev/null || true; }
# Signs the administrator in at BASE (one session per user: a sign-in at the
# other server ends this one's) and sets `cookie` and `token` for it.
session() {
  nq_sign_in "$1" "$2" ops@example.com 'Bench-Horse-9' "$3"
  cookie=$(awk '!/^# / && NF == 7 && $3 == "/" {printf "%s%s=%s", sep, $6, $7; sep = "; "}' "$2")
  token=$(awk '$6 ~ /^csrf_token/ {print $7}' "$2" | tail -1)
}
# The reads at BASE alone, then beside a writer: sets `plain` and `written`.
measure() {
  session "$1" "$2" "$3"
  plain=$(reads "$1" "$cookie")
  writer_start "$1" "$cookie" "$token"
  written=$(reads "$1" "$cookie")
  writer_stop
}

before_base="" before_pid="" before_pgdb=""
if [ -n "${BEFORE:-}" ]; then
  before_nqdb=$(readlink -f "$BEFORE/src/cmd/nqdb")
  [ -x "$before_nqdb" ] || { echo "missing $before_nqdb"; exit 1; }
  mkdir -p "$work/before"
  before_port=$(free_port)
  # The copy of the seeded rows, with the sealing key that reads them.
  if [ "$BACKEND" = postgres ]; then
    before_pgdb="${pgdb}_before"
    psql "$NQ_TEST_PG_DSN" -qc "CREATE DATABASE $before_pgdb" >/dev/null
    before_dsn="${pg_dsn/dbname=$pgdb/dbname=$before_pgdb}"
    pg_dump --no-owner "$pg_dsn" | psql -q "$before_dsn" >/dev/null
    before_db_args=("${db_args[@]/#$pgdb/$before_pgdb}")
    before_sql() { psql "$before_dsn" -qAt -c "$1"; }
    cp "$work/nq-seal.key" "$work/before/" 2>/dev/null || true
  else
    sqlite3 "$db" ".backup '$work/before/nqdb.db'"
    cp "$db.key" "$work/before/nqdb.db.key"
    before_db_args=(--sqlite-dsn "$work/before/nqdb.db")
    before_sql() { sqlite3 "$work/before/nqdb.db" "$1"; }
  fi
  (cd "$work/before" && exec "$before_nqdb" serve --host 127.0.0.1 --port "$before_port" --metrics-port "$(free_port)" \
     "${before_db_args[@]}" --admin-email ops@example.com --admin-password 'Bench-Horse-9' \
     --jwt-secret "$(head -c 32 /dev/urandom | base64 -w0)" >stdout.txt 2>stderr.txt) &
  before_pid=$!
  trap 'kill -TERM "$before_pid" 2>/dev/null; wait "$before_pid" 2>/dev/null; nq_bench_server_cleanup
        [ -z "$before_pgdb" ] || psql "$NQ_TEST_PG_DSN" -qc "DROP DATABASE IF EXISTS $before_pgdb" >/dev/null 2>&1 || true' EXIT
  before_base="http://127.0.0.1:$before_port"
  nq_wait_live "$before_base" "$work/before/stderr.txt"
fi

echo "== wrk ($THREADS threads, $CONNECTIONS connections, ${DURATION}s each)"
measure "$base" "$jar" "$work/stderr.txt"
after_reads=$plain after_writes=$written
before_reads="" before_writes="" before_made=""
if [ -n "$before_base" ]; then
  measure "$before_base" "$work/before/cookies.txt" "$work/before/stderr.txt"
  before_reads=$plain before_writes=$written
  if [ "$BACKEND" = sqlite ]; then
    before_sql "DROP TRIGGER IF EXISTS graph_answer_gen_graph_nodes_au"
    before_made=$(rate "/api/v1/graph/nodes/$hub/neighbors" "" "$before_base" "$cookie")
  fi
  session "$base" "$jar" "$work/stderr.txt"
fi
# The size of each answer, for the bytes per second the reads write.
size_of() { curl -fs -H "Cookie: $cookie" "$base$1" | wc -c; }
sizes="$(size_of "/api/v1/graph/nodes/$node") $(size_of "/api/v1/graph/nodes?type_name=hbi&limit=50") $(size_of "/api/v1/graph/nodes/$hub/neighbors")"
raw=$("$BENCH" raw "$db" "$DURATION" "$THREADS" "$node" "$hub" "$tenant")
echo "$raw"
# The ceiling for answers of these sizes: nginx sending static files of the
# same sizes (and a small one) from memory, with the same wrk settings.
mkdir -p "$work/nginx/www"
head -c 22 /dev/zero | tr '\0' x >"$work/nginx/www/small.txt"
for n in $sizes; do head -c "$n" /dev/zero | tr '\0' x >"$work/nginx/www/$n.txt"; done
nq_nginx_start "$work/nginx"
static_rate() { wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" "http://127.0.0.1:$nginx_port/$1" | awk '/Requests\/sec/ {print $2}'; }
static="$(static_rate small.txt)"
for n in $sizes; do static+=" $(static_rate "$n.txt")"; done
kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
nginx_pid=""
python3 - "$raw" "$sizes" "$static" "$after_reads" "$after_writes" "$before_reads" "$before_writes" "$before_made" <<'PY'
import sys
raw = dict(l.split("=") for l in sys.argv[1].split())
sizes = [int(x) for x in sys.argv[2].split()]
small, *static = (float(x) for x in sys.argv[3].split())
runs = [("this build", sys.argv[4]), ("this build, a node written every 10 ms", sys.argv[5]),
        ("BEFORE build", sys.argv[6]), ("BEFORE build, a node written every 10 ms", sys.argv[7])]
made = float(sys.argv[8]) if sys.argv[8] else None
keys = ("raw_node_per_s", "raw_list_per_s", "raw_neighbours_per_s")
for title, figures in runs:
    if not figures.strip():
        continue
    version, *rates = (float(x) for x in figures.split())
    print(f"-- {title}")
    print(f"{'read':<12}{'req/s':>10}{'vs version':>12}{'raw SQL/s':>12}{'vs raw':>8}{'limit/s':>10}{'vs limit':>10}"
          f"{'answer B':>10}{'MB/s':>8}{'nginx file/s':>14}")
    print(f"{'version':<12}{version:>10.0f}{1:>12.2f}{'':>58}{small:>14.0f}")
    for name, v, key, size, file in zip(("node", "list 50", "neighbours"), rates, keys, sizes, static):
        r = float(raw[key])
        limit = 1 / (1 / r + 1 / version)
        print(f"{name:<12}{v:>10.0f}{v/version:>12.2f}{r:>12.0f}{v/r:>8.2f}{limit:>10.0f}{v/limit:>10.2f}"
              f"{size:>10}{v*size/1e6:>8.0f}{file:>14.0f}")
    if made is not None and title == "BEFORE build":
        r = float(raw["raw_neighbours_per_s"])
        limit = 1 / (1 / r + 1 / version)
        print(f"{'  made':<12}{made:>10.0f}{made/version:>12.2f}{r:>12.0f}{made/r:>8.2f}{limit:>10.0f}{made/limit:>10.2f}"
              "   (neighbours with every answer made afresh)")
print("goal: vs limit >= 0.8 for each read")
PY
