#!/usr/bin/env bash
# Installs what is missing, builds, starts a throwaway PostgreSQL, and runs every
# test: the whole suite on SQLite and PostgreSQL, then the unit tests again under
# AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
bash scripts/build.sh -DNQ_BUILD_BENCH=ON

pgdir=$(mktemp -d /tmp/nq-pg.XXXXXX)
trap 'bash scripts/pg-test-server.sh stop "$pgdir"' EXIT
eval "$(bash scripts/pg-test-server.sh start "$pgdir")"

status=0
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1

# Sanitizer build of the unit tests (no end-to-end tests: those run above).
NQ_BUILD_DIR=build-asan NQ_BUILD_TYPE=Debug NQ_BUILD_TARGETS="${NQ_ASAN_TARGETS:-core_tests data_tests}" \
  bash scripts/build.sh -DNQ_SANITIZE=ON -DNQ_BUILD_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs" --timeout 900 \
   -R "${NQ_ASAN_TESTS_REGEX:-^(Time|Uuid|Context|Error|Data|Schema|Sql|Driver|Migrate|Seal)}") || status=1
exit $status
