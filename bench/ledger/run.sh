#!/usr/bin/env bash
# Ledger appends and verified reads beside raw SQLite inserts of the same rows
# (same durability: WAL, synchronous=FULL), with the ratios the ledger aims
# for. Run from the repository's root after a build with -DNQ_BUILD_BENCH=ON.
set -euo pipefail
bench=${BENCH:-build/bench/ledger/ledger_bench}
out=$("$bench" --benchmark_repetitions=${REPETITIONS:-3} --benchmark_report_aggregates_only=true \
  --benchmark_min_time=${MIN_TIME:-2} --benchmark_format=json)
python3 - <<PY
import json
d = json.loads('''$out''')
m = {b["run_name"]: b.get("items_per_second", 0.0) for b in d["benchmarks"] if b.get("aggregate_name") == "median"}
raw, batched, sel = m["BM_SqliteInsertPerTx/1/real_time"], m["BM_SqliteInsertPerTx/100/real_time"], m["BM_SqliteSelectById/real_time"]
rows = [
  ("raw insert, one transaction per row", raw, None),
  ("raw insert, 100 rows per transaction", batched, None),
  ("raw select by id", sel, None),
  ("store append (log, tree, key index, proofs)", m["BM_StoreAppend/real_time"], raw),
  ("store proven read, 10000 entries", m["BM_StoreProvenRead/10000/real_time"], raw),
  ("client verified set over gRPC", m["BM_ClientVerifiedSet/real_time"], raw),
  ("client verified read over gRPC, 2000 entries", m["BM_ClientVerifiedRead/2000/real_time"], raw),
  ("client current state over gRPC (call floor)", m["BM_ClientCurrentState/real_time"], None),
]
for name, rate, base in rows:
    ratio = f"  {100 * rate / base:5.0f} % of the raw per-row insert" if base else ""
    print(f"{name:48s} {rate:>12,.0f}/s{ratio}")
print(f"store proven read is {100 * m['BM_StoreProvenRead/10000/real_time'] / sel:.0f} % of a raw select by id")
side = [b for b in d["benchmarks"] if b["run_name"] == "BM_SideBySide/real_time" and b.get("aggregate_name") == "median"][0]
r = side["raw_insert_per_s"]
print("side by side, one of each per iteration (the same disk conditions):")
for key, name in [("raw_insert_per_s", "raw insert, one transaction per row"), ("store_append_per_s", "store append"),
                  ("verified_set_per_s", "client verified set over gRPC"), ("verified_read_per_s", "client verified read over gRPC")]:
    print(f"  {name:46s} {side[key]:>12,.0f}/s  {100 * side[key] / r:5.0f} % of the raw insert")
PY
