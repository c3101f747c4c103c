#!/usr/bin/env bash
# Cluster updates per second without the audit hook, with it as the changing
# thread sees it, and with it until the audit trail is written, on SQLite (a
# WAL file) and, when NQ_TEST_PG_DSN is set, PostgreSQL. Run from the
# repository root after a build with -DNQ_BUILD_BENCH=ON.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${NQ_BUILD_DIR:-build}/bench/audit/audit_bench
"$bin" --benchmark_min_time="${SECONDS_PER_CASE:-3}s" --benchmark_repetitions="${REPETITIONS:-5}" \
  --benchmark_report_aggregates_only=true --benchmark_filter="${FILTER:-.}" "$@"
