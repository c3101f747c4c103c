#!/usr/bin/env bash
# Seal + open of a 1 KiB envelope and broker request signing, beside
# `openssl speed` of the primitives, in one run. The rate the primitives allow
# for seal + open: one X25519 on each side and AES-256-GCM of the payload on
# each side (the SHA-256 of 96 bytes and the ephemeral key's public half are
# left out, so the ceiling is generous). Sealing also makes an ephemeral key
# pair, a second scalar multiplication that `openssl speed` does not count; the
# second ceiling counts it at the rate the benchmark measures for it. Run from
# the repository's root after
# a build with -DNQ_BUILD_BENCH=ON. SECONDS_PER_PRIMITIVE (default 1) is the time
# of each side per round, ROUNDS (5) the number of rounds.
set -euo pipefail
bench=${BENCH:-build/bench/federation/federation_bench}
secs=${SECONDS_PER_PRIMITIVE:-1}

rounds=${ROUNDS:-5}

. bench/lib.sh
# The two sides take turns, ROUNDS times, so a change in the machine's load
# falls on both; each figure is the median of its rounds.
declare -a X ED GCM SEAL OPEN BOTH SIGN KEYGEN
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for _ in $(seq 1 "$rounds"); do
  nq_openssl_speed "$secs"
  X+=("$x25519"); ED+=("$ed_sign"); GCM+=("$gcm_bytes")
  out=$("$bench" --benchmark_min_time="$secs" --benchmark_format=json)
  rate() { python3 -c 'import json,sys; d=json.load(sys.stdin); print([b["items_per_second"] for b in d["benchmarks"] if b["name"]==sys.argv[1]+"/real_time"][0])' "$1" <<<"$out"; }
  SEAL+=("$(rate BM_Seal1KiB)"); OPEN+=("$(rate BM_Open1KiB)"); BOTH+=("$(rate BM_SealAndOpen1KiB)")
  SIGN+=("$(rate BM_SignBrokerRequest)"); KEYGEN+=("$(rate BM_EphemeralKey)")
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }
x25519=$(median "${X[@]}"); ed_sign=$(median "${ED[@]}"); gcm_bytes=$(median "${GCM[@]}")
seal=$(median "${SEAL[@]}"); open=$(median "${OPEN[@]}"); seal_open=$(median "${BOTH[@]}")
sign=$(median "${SIGN[@]}"); keygen=$(median "${KEYGEN[@]}")
echo "$rounds rounds, medians; load average before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)"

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
