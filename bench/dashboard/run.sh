#!/usr/bin/env bash
# Dashboards benchmark: builds dashboard_bench, starts a throwaway PostgreSQL
# (unless NQ_TEST_PG_DSN names one), seeds one database per backend
# (NQ_BENCH_NODES nodes of one tenant, NQ_BENCH_USERS users, NQ_BENCH_ORGS
# organisations; defaults 1,000,000, 100,000 and 1,000) and runs each case
# through the services and by hand, printing the times and the rate of the
# services as a share of the hand-written one.
#
#   bash bench/dashboard/run.sh
#
# Environment: BUILD_DIR (default build), REPETITIONS (default 3).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build}
REPETITIONS=${REPETITIONS:-3}
NQ_JOBS=${NQ_JOBS:-3} NQ_BUILD_TARGETS=dashboard_bench bash scripts/build.sh -DNQ_BUILD_BENCH=ON >/dev/null

. bench/lib.sh
if [ -z "${NQ_TEST_PG_DSN:-}" ]; then nq_work_with_pg nq-dashboard-bench; else work=$(mktemp -d /tmp/nq-dashboard-bench.XXXXXX); fi

"$BUILD_DIR/bench/dashboard/dashboard_bench" --benchmark_repetitions="$REPETITIONS" \
  --benchmark_report_aggregates_only=true --benchmark_out="$work/results.json" --benchmark_out_format=json >/dev/null
python3 - "$work/results.json" <<'PY'
import json, sys
runs = {b["run_name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
print(f"{'case':<28}{'services ms':>12}{'hand ms':>10}{'rate vs hand':>14}")
for name, t in runs.items():
    if "/data/" not in name:
        continue
    hand = runs.get(name.replace("/data/", "/hand/"))
    case = name.replace("/data", "").replace("/real_time", "")
    print(f"{case:<28}{t:>12.1f}{hand:>10.1f}{hand / t * 100:>13.0f}%")
PY
