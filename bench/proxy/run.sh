#!/usr/bin/env bash
# Proxies benchmark: wrk against the fake analytics host and the fake central
# marketplace (tests/fakeupstreams/fakeupstream.py) straight, and against one
# nqdb on loopback that proxies to them, in one run: the analytics script
# (GET /js/script.js) and a marketplace read (GET /api/v1/bounty/ with a
# session cookie). Prints the rates and the proxied rate as a share of the
# direct one (goal: at least 50 %).
#
#   bash bench/proxy/run.sh
#
# Environment: NQDB (default build/src/cmd/nqdb), DURATION (default 10s),
# CONNECTIONS (default 32), THREADS (default 4).
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh

NQDB=${NQDB:-build/src/cmd/nqdb}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-32}
THREADS=${THREADS:-4}
ADMIN=bench@example.com
PASSWORD=Bench-Horse-9
command -v wrk >/dev/null || { echo "missing wrk (bash scripts/setup.sh)"; exit 1; }
[ -x "$NQDB" ] || { echo "missing $NQDB (build the nqdb target first)"; exit 1; }
NQDB=$(readlink -f "$NQDB")
FAKE=$(readlink -f tests/fakeupstreams/fakeupstream.py)

work=$(mktemp -d /tmp/nq-bench-proxy.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

a_port=$(free_port); m_port=$(free_port); port=$(free_port)
python3 "$FAKE" --kind analytics --port "$a_port" >/dev/null 2>&1 & pids+=($!)
python3 "$FAKE" --kind marketplace --port "$m_port" >/dev/null 2>&1 & pids+=($!)
for p in "$a_port" "$m_port"; do
  for _ in $(seq 1 100); do curl -fs -o /dev/null "http://127.0.0.1:$p/_control/health" && break; sleep 0.1; done
done

base="http://127.0.0.1:$port"
start_nqdb() {
  (cd "$work" && exec "$NQDB" serve --test --port "$port" --metrics-port 0 --admin-email "$ADMIN" \
    --admin-password "$PASSWORD" --jwt-secret bench-secret-bench-secret-bench-secret \
    --analytics-domain nq.example --analytics-host "http://127.0.0.1:$a_port" >>"$work/out.log" 2>&1) &
  nq_pid=$!
  nq_wait_live "$base" "$work/out.log"
}
start_nqdb
jar="$work/cookies.txt"
nq_sign_in "$base" "$jar" "$ADMIN" "$PASSWORD" "$work/out.log"
curl -fs -b "$jar" -X PUT -H "X-CSRF-Token: $csrf" -H 'Content-Type: application/json' \
  -d "{\"marketplace_url\":\"http://127.0.0.1:$m_port\"}" "$base/api/v1/admin/config/" >/dev/null
# The marketplace address is read at start.
kill -TERM "$nq_pid"; wait "$nq_pid" 2>/dev/null || true
start_nqdb
pids+=("$nq_pid")
nq_sign_in "$base" "$jar" "$ADMIN" "$PASSWORD" "$work/out.log"
cookie=$(awk '!/^# / && NF == 7 {printf "%s%s=%s", sep, $6, $7; sep = "; "}' "$jar")
curl -fs -H "Cookie: $cookie" "$base/api/v1/bounty/" | grep -q '"path"' || { echo "the marketplace proxy did not answer"; cat "$work/out.log"; exit 1; }

rate() {  # wrk-args...: requests per second
  wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" --timeout 10s "$@" | awk '/^Requests\/sec/ {print $2}'
}
echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION on $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %14s %14s %10s\n' "case" "direct req/s" "nqdb req/s" "share"
row() {  # label direct-url proxied-url wrk-args...
  local label=$1 direct=$2 proxied=$3 d p; shift 3
  d=$(rate "$@" "$direct"); p=$(rate "$@" "$proxied")
  printf '%-34s %14s %14s %9.0f%%\n' "$label" "$d" "$p" "$(awk -v d="$d" -v p="$p" 'BEGIN {print p / d * 100}')"
}
row "analytics script" "http://127.0.0.1:$a_port/js/script.js" "$base/js/script.js"
row "marketplace GET /api/v1/bounty/" "http://127.0.0.1:$m_port/api/v1/bounty/" "$base/api/v1/bounty/" -H "Cookie: $cookie"
