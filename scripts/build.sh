#!/usr/bin/env bash
# Configures and builds into build/ (or $NQ_BUILD_DIR; $NQ_JOBS limits parallel jobs).
# Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${NQ_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${NQ_BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
# Parallel jobs: by default two for every three GiB of memory, at most one per CPU
# (the compiler needs up to a few GiB for some sources; see the nq_heavy pool).
if [ -z "${NQ_JOBS:-}" ]; then
  mem_gib=$(awk '/MemTotal/ {print int($2 / 1048576)}' /proc/meminfo)
  NQ_JOBS=$(( mem_gib * 2 / 3 ))
  [ "$NQ_JOBS" -gt "$(nproc)" ] && NQ_JOBS=$(nproc)
  [ "$NQ_JOBS" -lt 1 ] && NQ_JOBS=1
fi
ninja -C "$BUILD_DIR" -j "$NQ_JOBS" ${NQ_BUILD_TARGETS:-}
