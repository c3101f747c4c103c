#!/usr/bin/env bash
# A TLP:WHITE pass of 500 indicators (half of them held already) over a tenant
# with 100,000 nodes, beside the same 500 value matches as hand-written SQL, in
# one run on one SQLite file. Prints both and the share of the pass that the
# matches take. Run from the repository root after a build with
# -DNQ_BUILD_BENCH=ON.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${NQ_BUILD_DIR:-build}/bench/tlpwhite/tlpwhite_bench
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bin" --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
ms = {b["run_name"].split("/")[0]: b["real_time"] for b in data["benchmarks"] if b.get("run_type") == "iteration"}
p, ours, raw = ms["pass"], ms["matches"], ms["raw_match"]
print(f"{'case':<34}{'ms':>10}{'indicators/s':>14}")
print(f"{'pass of 500 indicators':<34}{p:>10.1f}{500 / p * 1000:>14.0f}")
print(f"{'500 value matches, data layer':<34}{ours:>10.1f}{500 / ours * 1000:>14.0f}")
print(f"{'500 value matches, hand-written':<34}{raw:>10.1f}{500 / raw * 1000:>14.0f}")
print(f"the matches run at {raw / ours:.0%} of the hand-written rate and take {ours / p:.0%} of the pass's time")
PY
