#!/usr/bin/env bash
# Automation benchmarks, one run each, from the repository root after a build
# with -DNQ_BUILD_BENCH=ON:
#  1. a 20 MiB sample submitted COUNT times (default 8), one after another,
#     through the "cape" script and the guarded fetcher (submit_bench) to the
#     fake sandbox, beside `curl -F file=@…` making the same uploads to it;
#  2. the runs list over 100,000 runs (runs_bench) beside the same statement by
#     hand, on SQLite and, when NQ_TEST_PG_DSN names a server
#     (scripts/pg-test-server.sh), on PostgreSQL.
#
#   bash bench/automation/run.sh
#
# Environment: BUILD_DIR (default build), COUNT, REPETITIONS (default 3).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD_DIR:-build}
COUNT=${COUNT:-8}
REPETITIONS=${REPETITIONS:-3}
work=$(mktemp -d /tmp/nq-automation-bench.XXXXXX)
cleanup() {
  kill "${fake_pid:-}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- 1. a 20 MiB sample, nqdb's fetcher beside curl ----
head -c $((20 << 20)) /dev/urandom > "$work/sample.bin"
"$BUILD/bench/enrichment/enrich_fake" $((32 << 20)) > "$work/fake.url" &
fake_pid=$!
for _ in $(seq 100); do [ -s "$work/fake.url" ] && break; sleep 0.05; done
fake=$(cat "$work/fake.url")

nq_s=$("$BUILD/bench/automation/submit_bench" "$fake" "$work/sample.bin" "$COUNT")
curl -sf -X POST "$fake/__control/reset" > /dev/null
# No "Expect: 100-continue" wait, as the fetcher sends none.
start=$(date +%s.%N)
for _ in $(seq "$COUNT"); do
  curl -sf -o /dev/null -H 'Expect:' -H 'Authorization: Token ck' -F "file=@$work/sample.bin;filename=sample.bin" \
    "$fake/apiv2/tasks/create/file/"
done
end=$(date +%s.%N)
curl -sf -X POST "$fake/__control/reset" > /dev/null
python3 - "$nq_s" "$start" "$end" "$COUNT" <<'PY'
import sys
nq, start, end, n = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
curl = end - start
mib = 20 * n
print(f"20 MiB sample x {n}: nqdb {nq:.2f} s ({mib / nq:.0f} MiB/s), curl {curl:.2f} s ({mib / curl:.0f} MiB/s), "
      f"nqdb / curl {curl / nq * 100:.0f} %")
PY
kill "$fake_pid" 2>/dev/null || true
wait "$fake_pid" 2>/dev/null || true
fake_pid=""

# ---- 2. the runs list ----
"$BUILD/bench/automation/runs_bench" --benchmark_repetitions="$REPETITIONS" \
  --benchmark_report_aggregates_only=true --benchmark_out="$work/runs.json" --benchmark_out_format=json > /dev/null
python3 - "$work/runs.json" <<'PY'
import json, sys
runs = {b["run_name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
print(f"{'runs list':<24}{'nqdb us':>10}{'hand us':>10}{'nqdb / hand':>13}")
for name, t in runs.items():
    if not name.startswith("BM_RunsService"):
        continue
    hand = runs[name.replace("BM_RunsService", "BM_RunsByHand")]
    case = name.replace("BM_RunsService/", "").replace("/real_time", "")
    print(f"{case:<24}{t:>10.1f}{hand:>10.1f}{hand / t * 100:>12.0f}%")
PY
