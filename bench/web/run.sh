#!/usr/bin/env bash
# The front end's figures (bench/web/bench.mjs) against build/src/cmd/nqdb or
# the nqdb given; NQ_BENCH_RUNS sets the runs per figure (default 5).
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# -gt 0 ] && export NQDB_BINARY=$1
exec node bench/web/bench.mjs
