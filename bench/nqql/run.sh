#!/usr/bin/env bash
# Traversal benchmark: the query executor beside hand-written recursive SQL on
# SQLite and PostgreSQL, and python3-igraph with the graph in memory, in one
# run over one generated graph of a million edges. Prints median latency per
# walk and the ratios executor/SQL and executor/igraph.
#
#   flock /tmp/nq-bench.lock taskset -c 20-31 bash bench/nqql/run.sh
#
# Environment: BUILD_DIR (default build; RelWithDebInfo keeps symbols for
# perf), REPETITIONS (default 5), FILTER (a --benchmark_filter regex),
# NQ_BENCH_GRAPH_DIR (default /tmp/nq-nqql-graph: the SQLite file of the graph,
# about 1.4 GB, made on the first run and reused; delete it when done),
# JSON_OUT (keep the raw results there), BASELINE (the nqql_traverse_bench of
# an earlier build, copied aside: it runs first over the same graph and
# PostgreSQL, and the table adds its executor times and after/before),
# WRITE_MS (default 10; 0: none): the expansions are timed a second time while
# another thread writes a node and an edge every WRITE_MS ms, with the
# index's hits and fallbacks per walk (a second table). NQ_BENCH_NODES and
# NQ_BENCH_EDGES (100,000 and 1,000,000) size the graph.
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build}
REPETITIONS=${REPETITIONS:-5}
export NQ_BENCH_GRAPH_DIR=${NQ_BENCH_GRAPH_DIR:-/tmp/nq-nqql-graph}
export NQ_BENCH_WRITE_MS=${WRITE_MS:-10}

cmake -S . -B "$BUILD_DIR" -G Ninja -DNQ_BUILD_BENCH=ON >/dev/null
ninja -j3 -C "$BUILD_DIR" nqql_traverse_bench

. bench/lib.sh
nq_work_with_pg nq-nqql-bench

args=(--benchmark_repetitions="$REPETITIONS" --benchmark_enable_random_interleaving=true
      --benchmark_report_aggregates_only=true --benchmark_min_time=0.5 --benchmark_out_format=json)
[ -n "${FILTER:-}" ] && args+=(--benchmark_filter="$FILTER")
baseline=()
if [ -n "${BASELINE:-}" ]; then
  "$BASELINE" "${args[@]}" --benchmark_out="$work/baseline.json" >"$work/baseline-console.txt"
  baseline=("$work/baseline.json")
fi
"$BUILD_DIR/bench/nqql/nqql_traverse_bench" "${args[@]}" --benchmark_out="$work/results.json" >"$work/console.txt"
[ -n "${JSON_OUT:-}" ] && cp "$work/results.json" "$JSON_OUT"
# Debian's interpreter, which python3-igraph is installed for.
/usr/bin/python3 bench/nqql/igraph_bench.py "$NQ_BENCH_GRAPH_DIR" "$REPETITIONS" >"$work/igraph.jsonl"
python3 bench/nqql/summarize.py "$work/results.json" "$work/igraph.jsonl" "${baseline[@]}"
