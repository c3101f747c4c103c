#!/usr/bin/env bash
# The blob store's puts and gets of 1 MiB and 100 MiB beside dd conv=fsync and
# cat in the same directory and curl --aws-sigv4 against the same s3rver, plain
# and sealed, in one run. Run from the repository root after a build with
# -DNQ_BUILD_BENCH=ON; DIR (default build/bench-blobstore) is where the
# directory store and dd write.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec "${NQ_BUILD_DIR:-build}/bench/blobstore/blobstore_bench" "${1:-build/bench-blobstore}"
