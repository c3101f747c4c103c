#!/usr/bin/env bash
# Soak benchmark: starts nqdb on loopback (SQLite file in a scratch directory)
# and holds a mixed load on it for DURATION seconds: CONNECTIONS clients
# reading nodes, lists of 50, neighbourhoods and one- and two-hop queries
# that overlap, and writing nodes and edges, a CSV import every second, and
# STREAMS event streams held open. The size of the write-ahead log file is
# sampled every 100 ms; prints each kind of request's count, failures, 503
# answers and p99, the server's nq_sqlite_wal_* metrics, and the log's peak
# as "wal peak N MiB".
#
#   bash bench/soak/run.sh [build dir]
#
# Environment: DURATION (seconds, default 900), CONNECTIONS (64), PROCS
# (client processes, 4), STREAMS (500).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${1:-build}
NQDB=$(readlink -f "$BUILD/src/cmd/nqdb")
DURATION=${DURATION:-900}
CONNECTIONS=${CONNECTIONS:-64}
PROCS=${PROCS:-4}
STREAMS=${STREAMS:-500}
[ -x "$NQDB" ] || { echo "missing $NQDB (build nqdb)"; exit 1; }
ulimit -n "$(ulimit -Hn)"

. bench/lib.sh
nq_bench_server nq-soak-bench sqlite
metrics_port=$(tr '\0' '\n' <"/proc/$nq_pid/cmdline" | sed -n '/^--metrics-port$/{n;p}')
cookie=$(awk '!/^# / && NF == 7 && $3 == "/" {printf "%s%s=%s", sep, $6, $7; sep = "; "}' "$jar")

echo "== sqlite: ${DURATION}s of mixed load, $CONNECTIONS connections, $STREAMS event streams"
python3 bench/soak/soak_load.py --base "$base" --cookie "$cookie" --csrf "$csrf" --wal "$work/nqdb.db-wal" \
  --duration "$DURATION" --connections "$CONNECTIONS" --procs "$PROCS" --streams "$STREAMS" | tee "$work/load.txt"
curl -fs "http://127.0.0.1:$metrics_port/metrics" | grep '^nq_sqlite_wal' || echo "(no nq_sqlite_wal metrics)"
grep -c 'database is locked' "$work/stderr.txt" "$work/stdout.txt" | sed 's/^/"database is locked" lines in /' || true
