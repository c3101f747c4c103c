#!/usr/bin/env bash
# Ingesting 1,000 sealed share events beside `openssl speed` of the primitives
# one envelope needs (one X25519 exchange, AES-256-GCM of the payload, one
# Ed25519 verification) and beside the same 1,000 node rows inserted by raw
# SQL, in one run; the goal is at least 30 % of the lower of the two rates.
# Run from the repository's root after a build with -DNQ_BUILD_BENCH=ON.
set -euo pipefail
bench=${BENCH:-build/bench/inbox/inbox_bench}
secs=${SECONDS_PER_PRIMITIVE:-3}

. bench/lib.sh
nq_openssl_speed "$secs"

out=$("$bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_format=json)
median() { python3 -c 'import json,sys; d=json.load(sys.stdin); print([b["items_per_second"] for b in d["benchmarks"] if b["name"]==sys.argv[1]+"/min_time:2.000/real_time_median"][0])' "$1" <<<"$out"; }
ingest=$(median BM_IngestSealedShares)
raw=$(median BM_RawSqlNodeInserts)

python3 - "$x25519" "$ed_verify" "$gcm_bytes" "$ingest" "$raw" <<'PY'
import sys
x, ver, gcm, ingest, raw = map(float, sys.argv[1:])
gcm_op = gcm / 1024.0                             # a payload of about 1 KiB
ceiling = 1.0 / (1.0 / x + 1.0 / gcm_op + 1.0 / ver)
lower = min(ceiling, raw)
print(f"openssl speed: X25519 {x:,.0f}/s, Ed25519 verify {ver:,.0f}/s, AES-256-GCM 1 KiB {gcm_op:,.0f}/s")
print(f"primitives allow     {ceiling:>10,.0f} envelopes/s")
print(f"raw SQL node inserts {raw:>10,.0f} rows/s")
print(f"ingest sealed shares {ingest:>10,.0f} events/s: {100 * ingest / lower:.0f} % of the lower (goal >= 30 %)")
PY
