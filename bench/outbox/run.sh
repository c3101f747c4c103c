#!/usr/bin/env bash
# Outbox-to-ack messages per second beside raw inserts into the topic table,
# in one run. Needs NQ_TEST_PG_DSN (the bus database is made on that server).
# Run from the repository root after a build with -DNQ_BUILD_BENCH=ON.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${NQ_BUILD_DIR:-build}/bench/outbox/outbox_bench
"$bin" --benchmark_min_time="${SECONDS_PER_CASE:-3}" --benchmark_repetitions="${REPETITIONS:-3}" \
  --benchmark_report_aggregates_only=true --benchmark_filter="${FILTER:-.}" "$@"
