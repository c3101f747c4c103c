#!/usr/bin/env bash
# Sealing an identity backup beside Debian's `argon2` command run with the
# same parameters (Argon2id, 3 passes, 64 MiB, 2 lanes, 32 bytes), in one run.
# The command's own timing line counts the derivation alone, without process
# start; sealing adds the salt, nonce and AES-256-GCM of two small files.
# Run from the repository's root after a build with -DNQ_BUILD_BENCH=ON.
set -euo pipefail
bench=${BENCH:-build/bench/backup/backup_bench}
runs=${ARGON2_RUNS:-15}

cli=()
for _ in $(seq "$runs"); do
  t=$(printf '%s' 'correct horse battery' | argon2 sixteen-byte-slt -id -t 3 -m 16 -p 2 -l 32 | awk '/seconds/ {print $1}')
  cli+=("$t")
done

out=$("$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_format=json)
median() { python3 -c 'import json,sys; d=json.load(sys.stdin); print([b["real_time"] for b in d["benchmarks"] if b["name"]==sys.argv[1]+"/min_time:2.000/real_time_median"][0])' "$1" <<<"$out"; }
seal=$(median BM_SealBackup)
derive=$(median BM_DeriveKey)

python3 - "$seal" "$derive" "${cli[@]}" <<'PY'
import statistics, sys
seal, derive = float(sys.argv[1]), float(sys.argv[2])
cli = statistics.median(float(t) * 1000.0 for t in sys.argv[3:])
print(f"argon2 command (t=3, m=64 MiB, p=2)  {cli:7.1f} ms  ({1000.0 / cli:5.2f}/s, median of {len(sys.argv) - 3})")
print(f"derive the backup key                {derive:7.1f} ms  ({1000.0 / derive:5.2f}/s)")
print(f"seal a backup                        {seal:7.1f} ms  ({1000.0 / seal:5.2f}/s): {100.0 * cli / seal:.0f} % of the command's rate (goal >= 90 %)")
PY
