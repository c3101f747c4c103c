#!/usr/bin/env bash
# Installs what is missing, builds, starts a throwaway PostgreSQL, and runs every
# test: the whole suite on SQLite and PostgreSQL, then the unit tests again under
# AddressSanitizer and UBSan, and clang's thread-safety analysis of src/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# Every program a test calls must be here: a test that cannot run it would fail
# or skip for a reason that has nothing to do with the code.
missing=()
for prog in sqlite3 psql pebble python3 7zz clang++ clang++-19 clang-14 runuser node chromium argon2 yara yarac unzip wat2wasm wasm-interp objcopy xz tar; do
  command -v "$prog" >/dev/null 2>&1 || missing+=("$prog")
done
ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 || missing+=("initdb (PostgreSQL server)")
python3 -c 'import jsonschema, yaml' >/dev/null 2>&1 || missing+=("python3 modules jsonschema, yaml")
# The consortium tests check signatures with Debian's own module, read by /usr/bin/python3 alone.
/usr/bin/python3 -I -c 'import cryptography' >/dev/null 2>&1 || missing+=("python3-cryptography")
# The TAXII client library runs on Debian's modules under /usr/bin/python3.
/usr/bin/python3 -c 'import requests, six, pytz' >/dev/null 2>&1 || missing+=("python3-requests, python3-six, python3-tz")
[ -x web/node_modules/.bin/next ] || missing+=("the packages of web/ (npm ci)")
[ -f tests/s3rver/node_modules/s3rver/bin/s3rver.js ] || missing+=("the s3rver of tests/s3rver (npm ci)")
[ -d tests/mcpsdk/node_modules/@modelcontextprotocol/sdk ] || missing+=("the MCP SDK of tests/mcpsdk (npm ci)")
if [ ${#missing[@]} -gt 0 ]; then
  echo "[test] missing programs that the tests call: ${missing[*]} (scripts/setup.sh installs them)" >&2
  exit 1
fi

# The two builds, the compiler cache and the test databases take about 12 GiB; a
# full disk shows up much later as odd failures of whichever test writes next.
free_gib=$(df -Pk . /tmp | awk 'NR > 1 {print int($4 / 1048576)}' | sort -n | head -1)
if [ "$free_gib" -lt 12 ]; then
  echo "[test] warning: only $free_gib GiB free for the builds and the test databases (about 12 GiB needed)" >&2
fi

jobs=$(nproc)
# Tests are switched on whatever an earlier run.sh left in the build cache.
bash scripts/build.sh -DNQ_BUILD_TESTS=ON -DNQ_BUILD_BENCH=ON -DNQ_WERROR=ON

pgdir=$(mktemp -d /tmp/nq-pg.XXXXXX)
# The tests' temporary folder: what a test makes there it removes itself, but
# for what the run's test processes share by design (the fixture seeds, the
# port reservations), which goes with the folder at the end.
test_tmp=$(mktemp -d /tmp/nq-test.XXXXXX)
trap 'bash scripts/pg-test-server.sh stop "$pgdir"; rm -rf "$test_tmp"' EXIT
eval "$(bash scripts/pg-test-server.sh start "$pgdir")"
# With a server started here, a PostgreSQL case that cannot reach it fails instead of skipping.
export NQ_TEST_PG_REQUIRED=1

status=0
# The thread-safety analysis only parses: it runs on a few cores beside the
# suite, and its report follows the suite's.
tsa_log=$(mktemp /tmp/nq-tsa.XXXXXX)
NQ_JOBS=6 bash scripts/check-thread-safety.sh >"$tsa_log" 2>&1 &
tsa_pid=$!
(cd build && TMPDIR="$test_tmp" ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 600) || status=1
wait "$tsa_pid" || status=1
cat "$tsa_log"
rm -f "$tsa_log"

# Sanitizer build of the unit-test executables (the end-to-end tests ran above),
# embedding the front-end export the first build made.
ASAN_TESTS=${NQ_ASAN_TESTS:-"tests/core/core_tests tests/data/data_tests tests/data_driver/driver_tests tests/http/http_tests tests/platform/platform_tests tests/accounts/accounts_tests tests/routes/routes_tests tests/nqql/nqql_tests tests/graph/graph_tests tests/catalog/catalog_tests tests/webauthn/webauthn_tests tests/orgmedia/orgmedia_tests tests/scrape/scrape_tests tests/watchlist/watchlist_tests tests/rulecheck/rulecheck_tests tests/consortium/consortium_tests tests/federation/federation_tests tests/audit/audit_tests tests/ledgerreview/ledgerreview_tests tests/ledger/ledger_tests tests/feedback/feedback_tests tests/tlpwhite/tlpwhite_tests tests/bus/bus_tests tests/inventory/inventory_tests"}
targets=""
for t in $ASAN_TESTS; do targets="$targets $(basename "$t")"; done
NQ_BUILD_DIR=build-asan NQ_BUILD_TYPE=Debug NQ_BUILD_TARGETS="$targets" NQ_JOB_MIB=2048 NQ_WEB_EXPORT=build/web-export \
  bash scripts/build.sh -DNQ_SANITIZE=ON -DNQ_BUILD_BENCH=OFF -DNQ_WERROR=ON
# The executables run side by side, the longest in shards of their own
# (the test framework's sharding); each one's output is printed in turn.
shards() {
  case "$(basename "$1")" in
    nqql_tests) echo 8 ;;
    graph_tests) echo 3 ;;
    data_tests | consortium_tests | accounts_tests | driver_tests) echo 2 ;;
    *) echo 1 ;;
  esac
}
logdir=$(mktemp -d /tmp/nq-asan.XXXXXX)
runs=()
for t in $ASAN_TESTS; do
  n=$(shards "$t")
  for ((i = 0; i < n; i++)); do
    log="$logdir/$(basename "$t").$i.log"
    if [ "$n" -gt 1 ]; then
      ( export GTEST_TOTAL_SHARDS=$n GTEST_SHARD_INDEX=$i
        TMPDIR="$test_tmp" ASAN_OPTIONS=detect_leaks=1 "build-asan/$t" --gtest_brief=1 >"$log" 2>&1 ) &
      runs+=("$!|$t, shard $((i + 1)) of $n|$log")
    else
      ( TMPDIR="$test_tmp" ASAN_OPTIONS=detect_leaks=1 "build-asan/$t" --gtest_brief=1 >"$log" 2>&1 ) &
      runs+=("$!|$t|$log")
    fi
  done
done
for run in "${runs[@]}"; do
  IFS='|' read -r pid name log <<<"$run"
  rc=0; wait "$pid" || rc=$?
  echo "== $name (AddressSanitizer, UBSan): exit $rc"
  cat "$log"
  [ "$rc" -eq 0 ] || status=1
done
rm -rf "$logdir"
# A test that leaves files behind fails the run.
left=$(cd "$test_tmp" && find . -mindepth 1 -maxdepth 1 ! -name 'nqdb-fx-seed-*' ! -name nqdb-e2e-ports | sort)
if [ -n "$left" ]; then
  echo "[test] tests left these in the temporary folder:" $left >&2
  status=1
fi
exit $status
