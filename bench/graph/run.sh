#!/usr/bin/env bash
# Graph benchmark: starts nqdb on loopback (SQLite file, or BACKEND=postgres on
# a fresh database of the server NQ_TEST_PG_DSN names), seeds NODES nodes and
# EDGES edges through the node and edge stores (and times the same node rows
# inserted raw), then drives wrk at GET node by id, a filtered list of 50 and
# the neighbours of a node with 50 edges, each beside /api/v1/version and
# beside the raw SQL of the same read, and nginx sending static files of the
# answers' sizes (the ceiling for answers that large), all in this one run.
# On SQLite the neighbours are driven twice: as served (from the kept whole
# answer) and with every answer made afresh.
#
#   bash bench/graph/run.sh [build dir]
#
# Environment: NODES (default 100000), EDGES (300000), DURATION (seconds, 10),
# CONNECTIONS (32), THREADS (4), SEED_ONLY (1: stop after the seeding figures),
# BACKEND (sqlite or postgres), PROFILE (READ:FILE[,READ:FILE...], READ one of node,
# list, neighbours, neighbours_made (SQLite: the answers made afresh): perf records the server while wrk drives that read;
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
nq_bench_server nq-graph-bench "$BACKEND"
db="$work/nqdb.db"
sql() { sqlite3 "$db" "$1"; }
if [ "$BACKEND" = postgres ]; then
  db=$pg_dsn
  sql() { psql "$pg_dsn" -qAt -c "$1"; }
fi
# Every cookie a browser would send on a GET (session and CSRF).
cookie=$(awk '!/^# / && NF == 7 && $3 == "/" {printf "%s%s=%s", sep, $6, $7; sep = "; "}' "$jar")
read -r tenant actor < <(sql "SELECT user_tenant || ' ' || id FROM users WHERE email = 'ops@example.com'")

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
[ "$BACKEND" = postgres ] || python3 - "$(rate_of edges_per_s)" "$(rate_of raw_same_edges_per_s)" <<'PY'
import sys
e, same = (float(x) for x in sys.argv[1:3])
print(f"edges: batched {e/same:.3f} of the same rows raw ({same:.0f}/s: the stored edge rows, random ends, "
      "copied into the table with its indexes)")
PY
[ "${SEED_ONLY:-0}" = 1 ] && exit 0

rate() {  # path [read name] -> requests/s
  local perf_pid="" p
  for p in ${PROFILE:+${PROFILE//,/ }}; do
    if [ "${p%%:*}" = "${2:-}" ]; then
      perf record ${PERF_CALLGRAPH:--g} -F 999 -p "$nq_pid" -o "${p#*:}" -- sleep "$DURATION" >/dev/null 2>&1 &
      perf_pid=$!
    fi
  done
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" -H "Cookie: $cookie" "$base$1" | awk '/Requests\/sec/ {print $2}'
  [ -z "$perf_pid" ] || wait "$perf_pid" || true
}
echo "== wrk ($THREADS threads, $CONNECTIONS connections, ${DURATION}s each)"
version=$(rate /api/v1/version)
get=$(rate "/api/v1/graph/nodes/$node" node)
list=$(rate "/api/v1/graph/nodes?type_name=hbi&limit=50" list)
nbr=$(rate "/api/v1/graph/nodes/$hub/neighbors" neighbours)
nbr_made=""
if [ "$BACKEND" = sqlite ]; then
  # The same read with its answer made every time: with one of the answer
  # counter's triggers gone the server keeps no whole answers (the rest of
  # its read cache and the kept degrees stay in use).
  sql "DROP TRIGGER graph_answer_gen_graph_nodes_au"
  nbr_made=$(rate "/api/v1/graph/nodes/$hub/neighbors" neighbours_made)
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
python3 - "$version" "$get" "$list" "$nbr" "$raw" "$sizes" "$static" "$nbr_made" <<'PY'
import sys
version, get, lst, nbr = (float(x) for x in sys.argv[1:5])
made = float(sys.argv[8]) if sys.argv[8] else None
raw = dict(l.split("=") for l in sys.argv[5].split())
sizes = [int(x) for x in sys.argv[6].split()]
small, *static = (float(x) for x in sys.argv[7].split())
print(f"{'read':<12}{'req/s':>10}{'vs version':>12}{'raw SQL/s':>12}{'vs raw':>8}{'answer B':>10}{'MB/s':>8}"
      f"{'nginx file/s':>14}{'file vs small':>15}")
print(f"{'version':<12}{version:>10.0f}{1:>12.2f}{'':>50}{small:>14.0f}{1:>15.2f}")
for (name, v, key), size, file in zip((("node", get, "raw_node_per_s"), ("list 50", lst, "raw_list_per_s"),
                                       ("neighbours", nbr, "raw_neighbours_per_s")), sizes, static):
    r = float(raw[key])
    print(f"{name:<12}{v:>10.0f}{v/version:>12.2f}{r:>12.0f}{v/r:>8.2f}{size:>10}{v*size/1e6:>8.0f}"
          f"{file:>14.0f}{file/small:>15.2f}")
if made is not None:
    r = float(raw["raw_neighbours_per_s"])
    print(f"{'  made':<12}{made:>10.0f}{made/version:>12.2f}{r:>12.0f}{made/r:>8.2f}{sizes[2]:>10}"
          f"{made*sizes[2]/1e6:>8.0f}   (neighbours with every answer made afresh)")
PY
