#!/usr/bin/env bash
# Configures and builds into build/ (or $NQ_BUILD_DIR; $NQ_JOBS limits parallel jobs).
# Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${NQ_BUILD_DIR:-build}
# Parallelism follows the memory available now, not the machine's total: a compiler
# process takes up to about 2.5 GiB for the heaviest sources (unity units of the
# generated entity code, most of all in the sanitizer build), and other work on the
# machine may hold much of the rest. By default one job per 2 GiB available, at most
# one per CPU, and at most one heavy source per 4 GiB (the nq_heavy pool).
avail_mib=$(awk '/MemAvailable/ {print int($2 / 1024)}' /proc/meminfo)
heavy=$(( avail_mib / 4096 ))
[ "$heavy" -lt 1 ] && heavy=1
if [ -z "${NQ_JOBS:-}" ]; then
  NQ_JOBS=$(( avail_mib / 2048 ))
  [ "$NQ_JOBS" -gt "$(nproc)" ] && NQ_JOBS=$(nproc)
  [ "$NQ_JOBS" -lt 1 ] && NQ_JOBS=1
fi
[ "$heavy" -gt "$NQ_JOBS" ] && heavy=$NQ_JOBS
# The front end first: the embed lists the files of its export when cmake runs.
mkdir -p "$BUILD_DIR"
web_export="$(cd "$BUILD_DIR" && pwd)/web-export"
bash scripts/build-web.sh "$web_export"
cmake -S . -B "$BUILD_DIR" -G Ninja -DNQ_FRONTEND_DIR="$web_export" -DCMAKE_BUILD_TYPE=${NQ_BUILD_TYPE:-RelWithDebInfo} -DNQ_HEAVY_JOBS="$heavy" "$@" >/dev/null
echo "[build] $BUILD_DIR: $NQ_JOBS jobs, $heavy heavy ($avail_mib MiB available)"
ninja -C "$BUILD_DIR" -j "$NQ_JOBS" ${NQ_BUILD_TARGETS:-}
