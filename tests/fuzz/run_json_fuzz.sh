#!/usr/bin/env bash
# Builds the JSON body fuzz target with clang's libFuzzer (and AddressSanitizer)
# and runs it briefly from a seed corpus that includes deeply nested bodies.
#
#   bash tests/fuzz/run_json_fuzz.sh [seconds] [work dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
SECONDS_TO_RUN=${1:-20}
WORK=${2:-$(mktemp -d /tmp/nq-fuzz.XXXXXX)}
mkdir -p "$WORK/corpus"
command -v clang++ >/dev/null || { echo "missing clang++ (bash scripts/setup.sh)"; exit 1; }

bin="$WORK/json_body_fuzz"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc \
  tests/fuzz/json_body_fuzz.cc src/core/json.cc src/core/reqbody.cc src/core/spool.cc src/core/error.cc \
  src/core/url.cc src/core/uuid.cc src/core/time.cc -lfmt -lcrypto -o "$bin"

python3 - "$WORK/corpus" <<'PY'
import sys, os
d = sys.argv[1]
seeds = {
    "deep": '{"a":' + '[' * 20000 + ']' * 20000 + ',"b":1}',
    "deep_open": '{"a":' + '[' * 20000,
    "edge": '[' * 128 + ']' * 128,
    "obj": '{"a":"x","b":2,"items":[{"n":1,"tags":["t"]}],"extra":{"k":[1,2]},"any":{"z":null}}',
    "strs": '["\\"[[[[", "\\u005b"]',
}
for name, text in seeds.items():
    with open(os.path.join(d, name), "w") as f:
        f.write(text)
PY
"$bin" -max_total_time="$SECONDS_TO_RUN" -max_len=400000 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$WORK/corpus" 2>"$WORK/fuzz.log" || { tail -40 "$WORK/fuzz.log"; exit 1; }
grep -E '^stat::number_of_executed_units|^Done' "$WORK/fuzz.log" | head -2
