#!/usr/bin/env bash
# Load benchmark: nqdb serve against nginx serving a small static file, both on
# loopback, driven by wrk at 256 connections. Prints requests/s and p99 latency.
#
#   bash bench/http/run.sh [path/to/nqdb]
#
# Environment: DURATION (default 10s), CONNECTIONS (256), THREADS (8).
set -euo pipefail
cd "$(dirname "$0")/../.."

NQDB=${1:-build/src/cmd/nqdb}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-256}
THREADS=${THREADS:-8}

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing $tool (bash scripts/setup.sh)"; exit 1; }
done
[ -x "$NQDB" ] || { echo "missing $NQDB (build the nqdb target first)"; exit 1; }
NQDB=$(readlink -f "$NQDB")

. bench/lib.sh

work=$(mktemp -d /tmp/nq-bench.XXXXXX)
chmod 755 "$work"
nq_pid=""; nginx_pid=""
cleanup() {
  [ -n "$nq_pid" ] && kill -TERM "$nq_pid" 2>/dev/null && wait "$nq_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_up() {  # url
  for _ in $(seq 1 100); do
    curl -fs -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "no answer from $1"; exit 1
}

# nqdb: local deployment defaults (warn-level logging, metrics on their own port).
nq_port=$(free_port)
metrics_port=$(free_port)
mkdir -p "$work/nqdb"
(cd "$work/nqdb" && exec "$NQDB" serve --port "$nq_port" --metrics-port "$metrics_port" >stdout.txt 2>stderr.txt) &
nq_pid=$!
wait_up "http://127.0.0.1:$nq_port/livez"

# nginx: one small static file.
mkdir -p "$work/nginx/www"
head -c 64 /dev/urandom | base64 -w0 >"$work/nginx/www/small.txt"
nq_nginx_start "$work/nginx"

run() {  # label url
  local out rps p99 errors
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$2")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  # Socket errors (connect, read, write, timeout) and non-2xx/3xx answers.
  errors=$(awk '/Socket errors:/ {gsub(",", ""); n += $4 + $6 + $8 + $10}
                /Non-2xx or 3xx responses:/ {n += $5}
                END {print n + 0}' <<<"$out")
  printf '%-34s %14s %12s %8s\n' "$1" "$rps" "$p99" "$errors"
  RESULTS+=("$1=$rps")
}

echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION on $(nproc) CPUs ($(uname -m))"
printf '%-34s %14s %12s %8s\n' "target" "requests/s" "p99" "errors"
RESULTS=()
run "nqdb GET /livez" "http://127.0.0.1:$nq_port/livez"
run "nqdb GET /api/v1/version" "http://127.0.0.1:$nq_port/api/v1/version"
run "nginx GET /small.txt" "http://127.0.0.1:$nginx_port/small.txt"

# Throughput of each nqdb target relative to nginx in this same run.
nginx_rps=${RESULTS[2]#*=}
for r in "${RESULTS[@]:0:2}"; do
  awk -v label="${r%=*}" -v a="${r#*=}" -v b="$nginx_rps" \
    'BEGIN {printf "%-34s %14.2fx nginx\n", label, (b > 0 ? a / b : 0)}'
done
