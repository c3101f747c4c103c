#!/usr/bin/env bash
# Builds the watch-list expression fuzz target with clang's libFuzzer (and
# AddressSanitizer) and runs it briefly from a seed corpus of expressions.
#
#   bash tests/fuzz/run_watchlist_fuzz.sh [seconds] [work dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
SECONDS_TO_RUN=${1:-20}
WORK=${2:-$(mktemp -d /tmp/nq-wlfuzz.XXXXXX)}
mkdir -p "$WORK/corpus"
command -v clang++ >/dev/null || { echo "missing clang++ (bash scripts/setup.sh)"; exit 1; }

bin="$WORK/watchlist_expr_fuzz"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc \
  tests/fuzz/watchlist_expr_fuzz.cc src/watchlist/expr.cc src/core/error.cc -lre2 -lfmt -o "$bin"

python3 - "$WORK/corpus" <<'PY'
import sys, os
d = sys.argv[1]
seeds = [
    'tlp = "a" OR tlp = "b" AND tlp = "c"',
    '(tlp = "a" OR tlp = "b") AND kind CONTAINS "sha"',
    'value MATCHES /a\\/b\\d+/ and Tags contains "apt"',
    'value = "say \\"hi\\" \\\\"',
    'semantic_label = "x" OR source = "" OR type_name MATCHES /(?i)hbi/',
    '(((value = "x")))',
    'value = "abc',
    'value MATCHES /(ab/',
    'tlp = = "red"',
    '\u00e9t\u00e9 = "x"',
    '(' * 5000 + 'tlp = "red"',
]
for i, text in enumerate(seeds):
    with open(os.path.join(d, "seed%d" % i), "w", encoding="utf-8") as f:
        f.write(text)
PY
"$bin" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$WORK/corpus" 2>"$WORK/fuzz.log" || { tail -40 "$WORK/fuzz.log"; exit 1; }
grep -E '^stat::number_of_executed_units|^Done' "$WORK/fuzz.log" | head -2
