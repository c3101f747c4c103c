#!/usr/bin/env bash
# Configures and builds into build/ (or $NQ_BUILD_DIR; $NQ_JOBS limits parallel jobs).
# Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${NQ_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${NQ_BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
ninja -C "$BUILD_DIR" ${NQ_JOBS:+-j "$NQ_JOBS"} ${NQ_BUILD_TARGETS:-}
