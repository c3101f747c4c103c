#!/usr/bin/env bash
# Encode-and-sign and re-encode-and-verify of a 50-property share event beside
# `openssl speed ed25519` on the same machine in one run; the goal is at least
# half of OpenSSL's sign and verify rates. Then one node share dispatched to
# 200 members beside 200 direct relay sends of the same event; the goal is at
# least 80 % of the direct sends' rate. Then the consortium read views beside
# hand-written SQL of the same reads (at least half its rate). Run from the
# repository root after a build with -DNQ_BUILD_BENCH=ON.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${NQ_BUILD_DIR:-build}/bench/consortium/consortium_bench
seconds=${SECONDS_PER_CASE:-5}
ours=$(mktemp)
fanout=$(mktemp)
trap 'rm -f "$ours" "$fanout"' EXIT
"$bin" --benchmark_format=json --benchmark_min_time="${seconds}" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true >"$ours"
speed=$(openssl speed -seconds "$seconds" ed25519 2>/dev/null | awk '/Ed25519/ {print $(NF-1), $NF}')
python3 - "$ours" $speed <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
openssl_sign, openssl_verify = float(sys.argv[2]), float(sys.argv[3])
rates = {}
for b in data["benchmarks"]:
    if b.get("aggregate_name") == "median":
        rates[b["run_name"]] = b["items_per_second"]
rows = [("encode and sign", rates["BM_EncodeAndSign"], openssl_sign),
        ("re-encode and verify", rates["BM_ReencodeAndVerify"], openssl_verify)]
print(f"{'case':<22}{'ours /s':>12}{'openssl /s':>14}{'ratio':>8}")
ok = True
for name, ours, theirs in rows:
    ratio = ours / theirs
    ok &= ratio >= 0.5
    print(f"{name:<22}{ours:>12.0f}{theirs:>14.0f}{ratio:>8.2f}")
print("goal (>= 0.50 of OpenSSL):", "met" if ok else "NOT met")
PY

# The dispatch logs one line per share on standard output; the figures go to a file.
"${NQ_BUILD_DIR:-build}/bench/consortium/share_fanout_bench" --benchmark_out="$fanout" --benchmark_out_format=json \
  --benchmark_min_time="${seconds}" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true >/dev/null
python3 - "$fanout" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
rates = {b["run_name"]: b["items_per_second"] for b in data["benchmarks"] if b.get("aggregate_name") == "median"}
share, direct = rates["BM_ShareTo200Members"], rates["BM_200DirectSends"]
print(f"{'case':<28}{'members /s':>12}")
print(f"{'one share to 200 members':<28}{share:>12.0f}")
print(f"{'200 direct relay sends':<28}{direct:>12.0f}")
ratio = share / direct
print(f"ratio {ratio:.2f}; goal (>= 0.80 of direct sends):", "met" if ratio >= 0.8 else "NOT met")
PY

# The read views against hand-written SQL of the same reads on one SQLite
# file; the goal is at least half of the hand-written rate.
reads=${NQ_BUILD_DIR:-build}/bench/consortium/consortium_reads_bench
"$reads" --benchmark_format=json --benchmark_min_time="${seconds}" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true >"$ours"
python3 - "$ours" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
rates = {b["run_name"]: b["items_per_second"] for b in data["benchmarks"] if b.get("aggregate_name") == "median"}
print(f"{'case':<16}{'ours /s':>10}{'raw /s':>10}{'ratio':>8}")
ok = True
for case in ("activity", "contributions"):
    ours, raw = rates[case + "/ours"], rates[case + "/raw"]
    ok &= ours / raw >= 0.5
    print(f"{case:<16}{ours:>10.1f}{raw:>10.1f}{ours / raw:>8.2f}")
print("goal (>= 0.50 of the hand-written SQL):", "met" if ok else "NOT met")
PY
