#!/usr/bin/env bash
# Builds the web front end's static export from web/ into the directory given
# (the tree that the build embeds into nqdb). Without Node.js, npm or the
# packages of web/ (scripts/setup.sh installs them) the directory holds only the
# placeholder .gitkeep, and the server is built without a front end.
# The export is made again only when a source of web/ changed. STAMP, when
# given, is rewritten only when the directory's contents change, so a build
# step that depends on it runs again only then.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:?usage: build-web.sh OUTPUT_DIR [STAMP]}
stamp_file=${2:-}
mkdir -p "$out"

stamp() {
  [ -n "$stamp_file" ] || return 0
  [ "$(cat "$stamp_file" 2>/dev/null)" = "$1" ] || echo "$1" >"$stamp_file"
}

placeholder() {
  echo "[web] $1: building the server without the front end" >&2
  find "$out" -mindepth 1 -delete
  : >"$out/.gitkeep"
  stamp placeholder
}

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  placeholder "no Node.js"; exit 0
fi
if [ ! -x web/node_modules/.bin/next ]; then
  placeholder "the packages of web/ are not installed (scripts/setup.sh)"; exit 0
fi

# The tool chain's telemetry is off: nothing but the npm registry is reached.
export NEXT_TELEMETRY_DISABLED=1
hash=$(cd web && find . -path ./node_modules -prune -o -path ./.next -prune -o -path ./out -prune -o -type f -print0 |
  LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -c1-64)
stamp=web/.next/nq-source-hash
if [ ! -f web/out/index.html ] || [ "$(cat "$stamp" 2>/dev/null)" != "$hash" ]; then
  echo "[web] building the front end's export"
  (cd web && rm -rf out && node_modules/.bin/next build >.next-build.log 2>&1) || {
    cat web/.next-build.log >&2; rm -f web/.next-build.log; exit 1; }
  rm -f web/.next-build.log
  mkdir -p web/.next && echo "$hash" >"$stamp"
fi
if [ "$(cat "$out/../.web-export-hash" 2>/dev/null)" != "$hash" ] || [ ! -f "$out/index.html" ]; then
  find "$out" -mindepth 1 -delete
  cp -R web/out/. "$out/"
  echo "$hash" >"$out/../.web-export-hash"
fi
stamp "$hash"
