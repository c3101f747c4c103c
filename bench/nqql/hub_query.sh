#!/usr/bin/env bash
# The query console's 2-hop walk from a hub, on a real serve: a hub of 7,000
# edges among NQ_BENCH_NODES (20,000) indicators, each neighbour of the hub
# with two more edges to others, and `from hbi.id = "<hub>" depth 2` (cut at
# the serve's 1,000 nodes) posted to /graph/query as the console posts it
# (hub_query.py). Prints the answer's size and the median time to the whole
# answer over NQ_BENCH_RUNS (5) runs, after the walks that build the
# adjacency index.
#
#   bash bench/nqql/hub_query.sh [sqlite|postgres]
#
# NQDB (default build/src/cmd/nqdb); postgres needs NQ_TEST_PG_DSN
# (scripts/pg-test-server.sh). NQ_BENCH_PERF=<file> records the serve with
# `perf record --call-graph dwarf` during the timed runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
NQDB=$(realpath "${NQDB:-build/src/cmd/nqdb}")
backend=${1:-sqlite}
. bench/lib.sh
nq_bench_server nq-hub-query "$backend"
csrf=$(awk '$6 ~ /^csrf_token/ {print $7}' "$jar")
cookie=$(awk '!/^# / && NF == 7 && $3 == "/" {printf "%s%s=%s", sep, $6, $7; sep = "; "}' "$jar")
python3 bench/nqql/hub_query.py "$base" "$cookie" "$csrf" "$nq_pid" "$backend"
