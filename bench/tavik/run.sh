#!/usr/bin/env bash
# The AI toolkit's hot paths beside their baselines (one run): the OpenAI
# client reading a 200,000-delta stream from the fake model service beside
# `curl -N -s`, and one token delta published to 100 bus subscribers beside
# 100 plain pushes into mutex-guarded queues.
#
#   bash bench/tavik/run.sh
#
# Environment: BUILD_DIR (default build), DELTAS (default 200000).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
ninja -j3 -C "$BUILD_DIR" tavik_bench
"$BUILD_DIR/bench/tavik/tavik_bench"
