#!/usr/bin/env bash
# The .nessus import and the matching beside their yardsticks, on SQLite and
# (with NQ_TEST_PG_DSN) PostgreSQL, in one run. Run from the repository root
# after a build with -DNQ_BUILD_BENCH=ON.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec "${NQ_BUILD_DIR:-build}/bench/inventory/inventory_bench"
