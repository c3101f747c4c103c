#!/usr/bin/env bash
# EncryptZip of 64 MiB beside `7zz a -tzip -mem=AES256 -mx=1 -mmt=1` on the
# same bytes, and 64 debits at once on PostgreSQL (NQ_TEST_PG_DSN) beside the
# same statements over libpq, and a researcher's bounty list over 100,000
# bounties beside hand-written SQL, the webhook's credits over 1,000 and
# 1,000,000 ledger rows beside OpenSSL's HMAC and a libpq credit, and the NQX
# history over 1,000,000 rows beside hand-written SQL, in one run. Run from the repository root after a
# build with -DNQ_BUILD_BENCH=ON; DIR (default /dev/shm/nq-bench-bounty) holds
# the input and 7-Zip's archive, removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir="${1:-/dev/shm/nq-bench-bounty}"
mkdir -p "$dir"
trap 'rm -rf "$dir"' EXIT
"${NQ_BUILD_DIR:-build}/bench/bounty/encrypt_zip_bench" "$dir"
"${NQ_BUILD_DIR:-build}/bench/bounty/ledger_debit_bench"
"${NQ_BUILD_DIR:-build}/bench/bounty/bounty_list_bench"
"${NQ_BUILD_DIR:-build}/bench/bounty/webhook_credit_bench"
"${NQ_BUILD_DIR:-build}/bench/bounty/billing_history_bench"
