#!/usr/bin/env bash
# Clang's thread-safety analysis over every source of src/: each translation
# unit of the libraries and of nqdb is parsed and analysed (-fsyntax-only, no
# code generated, nothing linked), and a finding fails the run
# (-Werror=thread-safety). The build directory is build-tsa/ (or $NQ_TSA_DIR);
# $NQ_JOBS limits parallel jobs. The annotations are in src/core/mutex.h and
# src/core/thread_annotations.h.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${NQ_TSA_DIR:-build-tsa}
CLANG=${NQ_TSA_CLANG:-clang++-19}
if ! command -v "$CLANG" >/dev/null 2>&1; then
  echo "[tsa] $CLANG is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
if [ -z "${NQ_JOBS:-}" ]; then
  # Under 1 GiB per parse of the heaviest units.
  NQ_JOBS=$(( $(awk '/MemAvailable/ {print int($2 / 1024)}' /proc/meminfo) / 1024 ))
  [ "$NQ_JOBS" -gt "$(nproc)" ] && NQ_JOBS=$(nproc)
  [ "$NQ_JOBS" -lt 1 ] && NQ_JOBS=1
fi
mkdir -p "$BUILD_DIR/web-export"
: >"$BUILD_DIR/web-export/.gitkeep"
# Each compile only parses and analyses, then touches its object so that Ninja
# sees it done; archives and links only touch their output. Precompiled headers
# are off (they would have to be compiled for real); unity units keep the parse
# of shared headers to one per unit. Clang's other warnings stay quiet (the
# GCC build has its own).
cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_CXX_COMPILER="$CLANG" -DCMAKE_BUILD_TYPE=TSA -DCMAKE_CXX_FLAGS= \
  -DCMAKE_CXX_COMPILE_OBJECT="<CMAKE_CXX_COMPILER> <DEFINES> <INCLUDES> <FLAGS> -Wno-everything -Werror=thread-safety -fsyntax-only <SOURCE> && touch <OBJECT>" \
  -DCMAKE_CXX_CREATE_STATIC_LIBRARY="touch <TARGET>" \
  -DCMAKE_CXX_LINK_EXECUTABLE="touch <TARGET>" \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON \
  -DNQ_FRONTEND_DIR="$(cd "$BUILD_DIR/web-export" && pwd)" -DNQ_HEAVY_JOBS="$NQ_JOBS" \
  -DNQ_BUILD_TESTS=OFF -DNQ_BUILD_BENCH=OFF >/dev/null
echo "[tsa] $BUILD_DIR: $CLANG, $NQ_JOBS jobs"
ninja -C "$BUILD_DIR" -j "$NQ_JOBS" ${NQ_TSA_TARGETS:-}
echo "[tsa] no thread-safety findings"
