#!/usr/bin/env bash
# The watch-list matcher beside a hand-written loop of the same work (goal: at
# least half its node rate, and no follow-up dropped), then Extract beside a
# plain scan of its eleven patterns over the same lines (goal: at most 2x the
# scan's time for the report, 3x for the slow texts). One run each; run from
# the repository root after a build with -DNQ_BUILD_BENCH=ON.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${NQ_BUILD_DIR:-build}/bench/watchlist
reps=${REPETITIONS:-5}
matcher=$(mktemp)
scan=$(mktemp)
trap 'rm -f "$matcher" "$scan"' EXIT
"$dir/watchlist_bench" --benchmark_out="$matcher" --benchmark_out_format=json --benchmark_repetitions="$reps" \
  --benchmark_report_aggregates_only=true >/dev/null
"$dir/scrape_scan_bench" --benchmark_out="$scan" --benchmark_out_format=json --benchmark_repetitions="$reps" \
  --benchmark_report_aggregates_only=true >/dev/null
python3 - "$matcher" "$scan" <<'PY'
import json, sys
m = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
ours, hand = m["BM_Matcher/real_time"], m["BM_HandLoop/real_time"]
ratio = ours["items_per_second"] / hand["items_per_second"]
print(f"matcher: {ours['items_per_second']:.0f} nodes/s ({ours['rows']:.0f} rows, {ours['dropped']:.0f} dropped) "
      f"against the hand loop's {hand['items_per_second']:.0f} nodes/s ({hand['rows']:.0f} rows): {ratio:.2f}")
print("goal (>= 0.50, nothing dropped):", "met" if ratio >= 0.5 and ours["dropped"] == 0 else "NOT met")
s = {}
for b in json.load(open(sys.argv[2]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        fn, case = b["run_name"].split("/")[:2]
        s.setdefault(int(case), {})[fn] = b
ok = True
print(f"{'text':<38}{'Extract ms':>12}{'scan ms':>10}{'ratio':>8}{'goal':>6}")
for case in sorted(s):
    e, p = s[case]["BM_Extract"], s[case]["BM_PlainScan"]
    ratio = e["real_time"] / p["real_time"]
    goal = 2.0 if case == 0 else 3.0
    ok &= ratio <= goal
    print(f"{e['label']:<38}{e['real_time']:>12.1f}{p['real_time']:>10.1f}{ratio:>8.2f}{goal:>6.0f}")
print("goal (Extract within 2x of the scan for the report, 3x for the slow texts):", "met" if ok else "NOT met")
PY
