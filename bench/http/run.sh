#!/usr/bin/env bash
# Load benchmark: nqdb serve against nginx serving a small static file, both on
# loopback, driven by wrk at each connection count. The targets take turns
# within each of ROUNDS rounds (so a change in the machine's load falls on all
# of them alike); prints the median requests/s and p99 latency of each, the
# ratio to nginx, and the load average before and after.
#
#   bash bench/http/run.sh [path/to/nqdb]
#
# Environment: DURATION (default 10s), CONNECTIONS ("256 1000"), THREADS (8),
# ROUNDS (3).
set -euo pipefail
cd "$(dirname "$0")/../.."

NQDB=${1:-build/src/cmd/nqdb}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-256 1000}
THREADS=${THREADS:-8}
ROUNDS=${ROUNDS:-3}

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

# One wrk run: "requests/s p99-in-ms errors".
measure() {  # connections url
  local out
  out=$(wrk -t"$THREADS" -c"$1" -d"$DURATION" --latency "$2")
  awk '/^Requests\/sec:/ {rps = $2}
       $1 == "99%" {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
                    p99 = v * (u == "us" ? 0.001 : u == "s" ? 1000 : 1)}
       /Socket errors:/ {gsub(",", ""); n += $4 + $6 + $8 + $10}
       /Non-2xx or 3xx responses:/ {n += $5}
       END {printf "%s %.3f %d\n", rps, p99, n + 0}' <<<"$out"
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

labels=("nqdb GET /livez" "nqdb GET /api/v1/version" "nginx GET /small.txt")
urls=("http://127.0.0.1:$nq_port/livez" "http://127.0.0.1:$nq_port/api/v1/version"
      "http://127.0.0.1:$nginx_port/small.txt")

echo "wrk -t$THREADS -d$DURATION, $ROUNDS rounds, on $(nproc) CPUs ($(uname -m)); load average $(cut -d' ' -f1-3 /proc/loadavg)"
for conns in $CONNECTIONS; do
  declare -A rps=() p99=() errs=()
  for _ in $(seq 1 "$ROUNDS"); do
    for i in "${!labels[@]}"; do
      read -r r p e < <(measure "$conns" "${urls[$i]}")
      rps[$i]+="$r "; p99[$i]+="$p "; errs[$i]=$(( ${errs[$i]:-0} + e ))
    done
  done
  echo
  echo "$conns connections (medians of $ROUNDS)"
  printf '%-30s %12s %10s %8s %10s %10s\n' "target" "requests/s" "p99 ms" "errors" "x nginx" "p99/nginx"
  ngx_rps=$(tr ' ' '\n' <<<"${rps[2]}" | grep . | median)
  ngx_p99=$(tr ' ' '\n' <<<"${p99[2]}" | grep . | median)
  for i in "${!labels[@]}"; do
    r=$(tr ' ' '\n' <<<"${rps[$i]}" | grep . | median)
    p=$(tr ' ' '\n' <<<"${p99[$i]}" | grep . | median)
    awk -v l="${labels[$i]}" -v r="$r" -v p="$p" -v e="${errs[$i]}" -v nr="$ngx_rps" -v np="$ngx_p99" \
      'BEGIN {printf "%-30s %12.0f %10.2f %8d %10.2f %10.2f\n", l, r, p, e, (nr > 0 ? r / nr : 0), (np > 0 ? p / np : 0)}'
  done
  unset rps p99 errs
done
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
