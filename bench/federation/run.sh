#!/usr/bin/env bash
# Seal + open of a 1 KiB envelope and broker request signing, beside
# `openssl speed` of the primitives, in one run. The rate the primitives allow
# for seal + open: one X25519 on each side and AES-256-GCM of the payload on
# each side (the SHA-256 of 96 bytes and the ephemeral key's public half are
# left out, so the ceiling is generous). Sealing also makes an ephemeral key
# pair, a second scalar multiplication that `openssl speed` does not count; the
# second ceiling counts it at the rate the benchmark measures for it. Run from
# the repository's root after
# a build with -DNQ_BUILD_BENCH=ON.
set -euo pipefail
bench=${BENCH:-build/bench/federation/federation_bench}
secs=${SECONDS_PER_PRIMITIVE:-3}

. bench/lib.sh
nq_openssl_speed "$secs"

out=$("$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_format=json)
median() { python3 -c 'import json,sys; d=json.load(sys.stdin); print([b["items_per_second"] for b in d["benchmarks"] if b["name"]==sys.argv[1]+"/real_time_median"][0])' "$1" <<<"$out"; }
seal_open=$(median BM_SealAndOpen1KiB)
seal=$(median BM_Seal1KiB)
open=$(median BM_Open1KiB)
sign=$(median BM_SignBrokerRequest)
keygen=$(median BM_EphemeralKey)

python3 - "$x25519" "$ed_sign" "$gcm_bytes" "$seal" "$open" "$seal_open" "$sign" "$keygen" <<'PY'
import sys
x, ed, gcm, seal, opn, both, sign, keygen = map(float, sys.argv[1:])
gcm_op = gcm / 1024.0                       # 1 KiB blocks per second
ceiling = 1.0 / (2.0 / x + 2.0 / gcm_op)   # seal + open per second
print(f"openssl speed: X25519 {x:,.0f}/s, Ed25519 sign {ed:,.0f}/s, AES-256-GCM 1 KiB {gcm_op:,.0f}/s")
print(f"seal 1 KiB          {seal:>10,.0f}/s")
print(f"open 1 KiB          {opn:>10,.0f}/s")
print(f"seal + open 1 KiB   {both:>10,.0f}/s   primitives allow {ceiling:,.0f}/s: {100 * both / ceiling:.0f} % (goal >= 70 %)")
with_keygen = 1.0 / (1.0 / keygen + 2.0 / x + 2.0 / gcm_op)
print(f"                                 with the ephemeral key pair ({keygen:,.0f}/s) counted {with_keygen:,.0f}/s: {100 * both / with_keygen:.0f} %")
print(f"sign broker request {sign:>10,.0f}/s   Ed25519 sign alone {ed:,.0f}/s: {100 * sign / ed:.0f} %")
PY
