#!/usr/bin/env bash
# The detection import and the rule feed beside raw SQL, on SQLite and (with
# NQ_TEST_PG_DSN and NQ_TEST_PG_PORT) PostgreSQL, in one run. Run from the
# repository root after a build with -DNQ_BUILD_BENCH=ON.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec "${NQ_BUILD_DIR:-build}/bench/detections/detections_bench" "$@"
