#!/usr/bin/env bash
# Installs what is missing, builds, and runs `nqdb serve` on the embedded SQLite default.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --serve
NQ_BUILD_TARGETS=nqdb bash scripts/build.sh -DNQ_BUILD_TESTS=OFF -DNQ_BUILD_BENCH=OFF
exec ./build/src/cmd/nqdb serve "$@"
