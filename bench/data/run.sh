#!/usr/bin/env bash
# Data-layer benchmark: builds data_bench (Release), starts a throwaway
# PostgreSQL, runs every case on SQLite (in memory and a WAL file) and on
# PostgreSQL, and prints for each case the median time through the data layer,
# through hand-written prepared statements, and their ratio.
#
#   bash bench/data/run.sh
#
# Environment: BUILD_DIR (default build-bench), REPETITIONS (default 5),
# FILTER (a --benchmark_filter regex), NQ_BENCH_BULK_CHUNK (rows per CreateBulk
# and per multi-row INSERT, default 1000), JSON_OUT (keep the raw results there).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build-bench}
REPETITIONS=${REPETITIONS:-5}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNQ_BUILD_BENCH=ON -DNQ_BUILD_TESTS=OFF >/dev/null
ninja -j3 -C "$BUILD_DIR" data_bench

. bench/lib.sh
nq_work_with_pg nq-data-bench

args=(--benchmark_repetitions="$REPETITIONS" --benchmark_enable_random_interleaving=true
      --benchmark_report_aggregates_only=true
      --benchmark_out="$work/results.json" --benchmark_out_format=json)
[ -n "${FILTER:-}" ] && args+=(--benchmark_filter="$FILTER")
"$BUILD_DIR/bench/data/data_bench" "${args[@]}" >"$work/console.txt"
[ -n "${JSON_OUT:-}" ] && cp "$work/results.json" "$JSON_OUT"
python3 bench/data/summarize.py "$work/results.json"
