#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the server and the tests need
# (with --serve: only what building and running `nqdb serve` need).
# Idempotent and non-interactive: packages already present are skipped.
set -euo pipefail

# What building nqdb and running `nqdb serve` need.
PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git python3 python3-yaml
  libboost1.81-dev libboost-json1.81-dev nlohmann-json3-dev libfmt-dev libcli11-dev libre2-dev
  libsqlite3-dev libpq-dev libssl-dev zlib1g-dev libcurl4-openssl-dev libcrypt-dev
  libpng-dev libjpeg62-turbo-dev libcbor-dev libqrencode-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler  # the ledger server's wire
  libmimalloc-dev  # the server's allocator
  libargon2-dev  # the sealed identity backup's key derivation
  liblua5.1-0-dev  # the enrichment plug-ins' interpreter
  wabt  # the WebAssembly plug-ins' interpreter (libwabt.a)
  libyaml-cpp-dev  # the skill files' front matter
  yara  # yarac: the rule content check compiles YARA rules with it
  libexpat1-dev libbrotli-dev  # the inventory import: Nessus report files (read as a stream), Brotli-coded uploads
  libpugixml-dev  # the inventory benchmark loads the report file with it beside the import
  libzip-dev  # the sample archives (ZipCrypto and AES entries)
  liblzma-dev  # update's .tar.xz releases
)
# What the tests and benchmarks need besides (`--serve` leaves these out).
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  postgresql-15 postgresql-client-15 wrk nginx-light curl procps pebble
  sqlite3  # the end-to-end tests read and write the database file directly
  python3-jsonschema  # the STIX schema check
  python3-requests python3-six python3-tz  # the TAXII 2.1 client library the TAXII server test drives
  python3-networkx  # the signature benchmark's Weisfeiler-Lehman reference
  python3-cryptography  # independent checks of our signatures: consortium events, the fake federation broker
  clang libclang-rt-14-dev  # libFuzzer, for the fuzz tests
  clang-19  # the thread-safety analysis (scripts/check-thread-safety.sh); clang 14 cannot parse the sources
  python3-igraph  # bench only: the in-memory side of bench/nqql/run.sh
  argon2 python3-argon2  # an independent derivation: the backup test and bench/backup/run.sh
  lua5.1  # the benchmark beside the plug-ins' interpreter
  wasi-libc libclang-rt-14-dev-wasm32 lld-14  # the C test module, built with clang-14 --target=wasm32-wasi and linked by wasm-ld
  7zip  # 7zz: an independent reader of the bounty artifacts' AES archives in the tests
  unzip  # the sample archive tests open archives with an outside tool
  xz-utils binutils  # the update tests make archives with tar -J and versions with objcopy
  pgloader  # bench only: the peer of bench/migrate/run.sh
)
serve_only=0
[ "${1:-}" = "--serve" ] && serve_only=1
[ "$serve_only" = 1 ] || PACKAGES+=("${TEST_PACKAGES[@]}")

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
apt_install() {
  echo "[setup] installing: $*"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "$@"
}

if [ ${#missing[@]} -gt 0 ]; then
  apt_install "${missing[@]}"
  # The server package may start a cluster of its own; the tests run their own.
  if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now postgresql >/dev/null 2>&1 || true; fi
fi

# The web front end's tool chain and the browser of the browser tests. A Node.js
# that is already on the machine (from any source) is kept; a fresh Debian 12
# gets Debian's (18.20), on which everything here works. The packages of web/
# come from the npm registry, pinned by web/package-lock.json; no browser is
# downloaded by them.
web=()
command -v node >/dev/null 2>&1 || web+=(nodejs)
command -v npm >/dev/null 2>&1 || web+=(npm)
[ "$serve_only" = 1 ] || dpkg-query -W -f='${Status}' chromium 2>/dev/null | grep -q "install ok installed" || web+=(chromium)
[ ${#web[@]} -eq 0 ] || apt_install "${web[@]}"
cd "$(dirname "$0")/../web"
lock_hash=$(sha256sum package-lock.json | cut -c1-64)
if [ "$(cat node_modules/.nq-lock-hash 2>/dev/null)" != "$lock_hash" ]; then
  echo "[setup] npm ci in web/"
  PUPPETEER_SKIP_DOWNLOAD=1 PUPPETEER_SKIP_CHROME_DOWNLOAD=1 NEXT_TELEMETRY_DISABLED=1 \
    npm ci --no-audit --no-fund --loglevel=error
  echo "$lock_hash" >node_modules/.nq-lock-hash
fi
[ "$serve_only" = 1 ] && exit 0
# A real S3-compatible server for the object-store tests (tests/s3rver), pinned
# by its own lock file.
cd ../tests/s3rver  # from web/
s3_lock_hash=$(sha256sum package-lock.json | cut -c1-64)
if [ "$(cat node_modules/.nq-lock-hash 2>/dev/null)" != "$s3_lock_hash" ]; then
  echo "[setup] npm ci in tests/s3rver/"
  npm ci --no-audit --no-fund --loglevel=error
  echo "$s3_lock_hash" >node_modules/.nq-lock-hash
fi
# The MCP TypeScript SDK (tests/mcpsdk): the client of the MCP end-to-end
# tests and the comparison server of the MCP benchmark, pinned by its lock file.
cd ../mcpsdk  # from tests/s3rver/
mcp_lock_hash=$(sha256sum package-lock.json | cut -c1-64)
if [ "$(cat node_modules/.nq-lock-hash 2>/dev/null)" != "$mcp_lock_hash" ]; then
  echo "[setup] npm ci in tests/mcpsdk/"
  npm ci --no-audit --no-fund --loglevel=error
  echo "$mcp_lock_hash" >node_modules/.nq-lock-hash
fi
