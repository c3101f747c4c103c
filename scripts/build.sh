#!/usr/bin/env bash
# Configures and builds into build/ (or $NQ_BUILD_DIR; $NQ_JOBS limits parallel jobs).
# $NQ_WEB_EXPORT names the front end's export of another build to embed as it
# is, instead of making this build's own.
# Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${NQ_BUILD_DIR:-build}
# Parallelism follows the memory available now, not the machine's total, since
# other work on the machine may hold much of it. Measured peaks of one compiler
# process in the optimised build: 0.75 to 1.25 GiB for most unity units, 1.8 GiB
# for the heaviest; the sanitizer build takes more. By default one job per
# $NQ_JOB_MIB available (1536; the sanitizer build passes 2048), at most one per
# CPU, and at most one heavy source per 4 GiB (the nq_heavy pool).
avail_mib=$(awk '/MemAvailable/ {print int($2 / 1024)}' /proc/meminfo)
heavy=$(( avail_mib / 4096 ))
[ "$heavy" -lt 1 ] && heavy=1
if [ -z "${NQ_JOBS:-}" ]; then
  NQ_JOBS=$(( avail_mib / ${NQ_JOB_MIB:-1536} ))
  [ "$NQ_JOBS" -gt "$(nproc)" ] && NQ_JOBS=$(nproc)
  # The front end's export is a step of the build (NQ_BUILD_WEB below), run
  # beside the compiles; its tool chain takes about one job's memory.
  [ -z "${NQ_WEB_EXPORT:-}" ] && [ "$NQ_JOBS" -gt 2 ] && NQ_JOBS=$(( NQ_JOBS - 1 ))
  [ "$NQ_JOBS" -lt 1 ] && NQ_JOBS=1
fi
[ "$heavy" -gt "$NQ_JOBS" ] && heavy=$NQ_JOBS
mkdir -p "$BUILD_DIR"
if [ -n "${NQ_WEB_EXPORT:-}" ]; then
  web=(-DNQ_BUILD_WEB=OFF -DNQ_FRONTEND_DIR="$(cd "$NQ_WEB_EXPORT" && pwd)")
else
  web=(-DNQ_BUILD_WEB=ON -DNQ_FRONTEND_DIR="$(cd "$BUILD_DIR" && pwd)/web-export")
fi
cmake -S . -B "$BUILD_DIR" -G Ninja "${web[@]}" -DCMAKE_BUILD_TYPE=${NQ_BUILD_TYPE:-RelWithDebInfo} -DNQ_HEAVY_JOBS="$heavy" "$@" >/dev/null
echo "[build] $BUILD_DIR: $NQ_JOBS jobs, $heavy heavy ($avail_mib MiB available)"
ninja -C "$BUILD_DIR" -j "$NQ_JOBS" ${NQ_BUILD_TARGETS:-}
