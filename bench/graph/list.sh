#!/usr/bin/env bash
# The node list at two sizes side by side: for each of SIZES (default "20000
# 200000") it starts nqdb serve on loopback (SQLite file, or BACKEND=postgres
# on a fresh database of the server NQ_TEST_PG_DSN names), seeds that many
# nodes through the node store (a fifth of them then retyped to "host", so
# that a type filter narrows), and drives wrk --latency at the list with its
# usual filters, sorts and depths: req/s, p50 and p99 per read. The last page
# is the one whose offset is the total less the page size; it is also timed
# alone (the median of seven requests in a row).
#
#   bash bench/graph/list.sh [build dir]
#
# Environment: SIZES, DURATION (seconds per read, 4), CONNECTIONS (16),
# THREADS (4), BACKEND, NQDB (the server binary, default the build's; point it
# at another build's to time that one on the same seed), PAGE (25).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${1:-build}
NQDB=$(readlink -f "${NQDB:-$BUILD/src/cmd/nqdb}")
BENCH=$(readlink -f "$BUILD/bench/graph/graph_bench")
SIZES=${SIZES:-20000 200000}
DURATION=${DURATION:-4}
CONNECTIONS=${CONNECTIONS:-16}
THREADS=${THREADS:-4}
BACKEND=${BACKEND:-sqlite}
PAGE=${PAGE:-25}
for f in "$NQDB" "$BENCH"; do [ -x "$f" ] || { echo "missing $f (build nqdb and graph_bench)"; exit 1; }; done
command -v wrk >/dev/null || { echo "missing wrk (bash scripts/setup.sh)"; exit 1; }
. bench/lib.sh
. bench/graph/lib.sh

# wrk at PATH: "req/s p50 p99" (latencies in ms).
drive() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency -H "Cookie: $cookie" "$base$1" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    $1 == "50%" {p50 = ms($2)} $1 == "99%" {p99 = ms($2)} /Requests\/sec/ {rate = $2}
    END {printf "%.0f %.2f %.2f", rate, p50, p99}'
}

results=()
for size in $SIZES; do
  nq_bench_server nq-graph-list "$BACKEND"
  nq_graph_session
  "$BENCH" seed "$db" "$tenant" "$actor" "$size" 100 >/dev/null
  if [ "$BACKEND" = postgres ]; then
    sql "UPDATE graph_nodes SET type_name = 'host' WHERE ('x' || substr(md5(id::text), 1, 8))::bit(32)::int % 5 = 0; ANALYZE" >/dev/null
  else
    sql "UPDATE graph_nodes SET type_name = 'host' WHERE rowid % 5 = 0" >/dev/null
  fi
  total=$(curl -fs -D - -o /dev/null -H "Cookie: $cookie" "$base/api/v1/graph/nodes?limit=1" | tr -d '\r' |
          awk 'tolower($1) == "x-total-count:" {print $2}')
  last=$((total - PAGE))
  reads=(
    "type,50|/api/v1/graph/nodes?type_name=hbi&limit=50"
    "all types,50|/api/v1/graph/nodes?limit=50"
    "page 1|/api/v1/graph/nodes?limit=$PAGE&offset=0"
    "last page|/api/v1/graph/nodes?limit=$PAGE&offset=$last"
    "oldest first|/api/v1/graph/nodes?limit=$PAGE&sort=created_at"
    "updated|/api/v1/graph/nodes?limit=$PAGE&sort=-updated_at"
    "by type|/api/v1/graph/nodes?limit=$PAGE&sort=type_name"
    "tlp white|/api/v1/graph/nodes?limit=$PAGE&tlp=white"
  )
  # The last page alone: the median of seven requests one after another.
  alone=$(for _ in 1 2 3 4 5 6 7; do
            curl -fs -o /dev/null -w '%{time_total}\n' -H "Cookie: $cookie" "$base/api/v1/graph/nodes?limit=$PAGE&offset=$last"
          done | sort -n | sed -n 4p)
  echo "$size nodes seeded: the tenant lists $total (the seed's rows and their raw copies); last page alone ${alone}s" >&2
  for r in "${reads[@]}"; do
    results+=("$size|${r%%|*}|$(drive "${r#*|}")")
  done
  nq_bench_server_cleanup
  trap - EXIT
done

echo "== $BACKEND, $NQDB, ${DURATION}s per read, $CONNECTIONS connections"
printf '%s\n' "${results[@]}" | python3 -c "$(cat <<'PY'
import sys
rows = [l.rstrip("\n").split("|") for l in sys.stdin if l.strip()]
sizes = list(dict.fromkeys(r[0] for r in rows))
names = list(dict.fromkeys(r[1] for r in rows))
fig = {(r[0], r[1]): r[2].split() for r in rows}
print(f"{'read':<14}" + "".join(f"{s + ' req/s':>14}{'p50 ms':>9}{'p99 ms':>9}" for s in sizes))
for n in names:
    line = f"{n:<14}"
    for s in sizes:
        rate, p50, p99 = fig.get((s, n), ["-", "-", "-"])
        line += f"{rate:>14}{p50:>9}{p99:>9}"
    print(line)
PY
)"
