#!/usr/bin/env bash
# Authentication load benchmark: wrk against one nqdb on loopback (SQLite in a
# scratch directory, production CSRF rules, no --test). Measures the same
# authenticated GET with a session cookie, a bearer token and Basic API-key
# credentials, and the rate of password sign-ins. Prints requests/s, p99
# latency, the status mix and socket errors for each.
#
#   bash bench/auth/run.sh [path/to/nqdb]
#
# Environment: DURATION (default 10s), CONNECTIONS (256), THREADS (8),
# LOGIN_CONNECTIONS (64, the sign-in run: each one waits on a bcrypt check),
# ONLY (rows50: run the 50-row read alone), PROFILE (a file: perf records the
# server while wrk drives the 50-row read; PERF_CALLGRAPH, default -g, e.g.
# "--call-graph dwarf,16384"). The last column is the server's CPU time per
# answer (user and system, worker spinning included).
#
# The GET is /api/v1/security-events/?limit=1. The administrator's session
# reads the log (200, one indexed query), and reads 50 rows of it (?limit=50,
# after 50 more sign-ins fill it). An API key is a tenant credential
# with no user roles: it passes authentication and the graph:read scope guard
# and is refused by the org_admin role check (403) before any query, so the key
# rows measure the credential check plus routing, without the log read; the
# second session row (?severity=none, refused with 400 after the role check,
# before the read) is the session figure on the same footing. Bearer
# verifies an HMAC-signed token and reads the tenant and the key's creator;
# Basic reads and checks the key row, and compares the secret with bcrypt only
# when it has not matched within the last 10 seconds.
#
# Sign-in: the sign-in limiter admits 60 per minute per address by default, so
# a run from one address would measure 429 answers. The script raises it to
# the maximum through the platform configuration (PUT /api/v1/admin/config/,
# rate_limit_login_per_min), then posts the correct password: every answer is
# a full sign-in (bcrypt cost 10, session row, security event).
set -euo pipefail
cd "$(dirname "$0")/../.."

NQDB=${1:-build/src/cmd/nqdb}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-256}
THREADS=${THREADS:-8}
LOGIN_CONNECTIONS=${LOGIN_CONNECTIONS:-64}
ADMIN=bench@example.com
PASSWORD=Bench-Horse-9
REPORT=$(readlink -f bench/auth/report.lua)

command -v wrk >/dev/null || { echo "missing wrk (bash scripts/setup.sh)"; exit 1; }
[ -x "$NQDB" ] || { echo "missing $NQDB (build the nqdb target first)"; exit 1; }
NQDB=$(readlink -f "$NQDB")

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
port=$(free_port)
base="http://127.0.0.1:$port"
work=$(mktemp -d /tmp/nq-bench-auth.XXXXXX)
nq_pid=""
cleanup() {
  [ -n "$nq_pid" ] && kill -TERM "$nq_pid" 2>/dev/null && wait "$nq_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && exec "$NQDB" serve --port "$port" --metrics-port 0 --admin-email "$ADMIN" \
  --admin-password "$PASSWORD" --jwt-secret "$(head -c 32 /dev/urandom | base64 -w0)" >"$work/out.log" 2>&1) &
nq_pid=$!
for _ in $(seq 1 150); do curl -fs -o /dev/null "$base/livez" && break; sleep 0.1; done
curl -fs -o /dev/null "$base/livez" || { echo "nqdb did not start:"; cat "$work/out.log"; exit 1; }

json() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }
jar="$work/cookies.txt"
# The first GET hands out the CSRF cookie; writes with cookies echo it in the header.
curl -fs -c "$jar" -o /dev/null "$base/api/v1/version"
csrf=$(awk '$6 ~ /^csrf_token/ {print $7}' "$jar")
write() {  # method path body
  curl -fs -b "$jar" -c "$jar" -X "$1" -H "X-CSRF-Token: $csrf" -H 'Content-Type: application/json' -d "$3" "$base$2"
}
write POST /api/v1/login/ "{\"email\":\"$ADMIN\",\"password\":\"$PASSWORD\"}" >/dev/null
# Every cookie the browser would send to /api/v1/security-events/ (session and CSRF).
cookie=$(awk '!/^# / && NF == 7 && $3 == "/" {printf "%s%s=%s", sep, $6, $7; sep = "; "}' "$jar")
key=$(write POST /api/v1/auth/api-keys/ '{"name":"bench","scopes":["graph:read"]}')
key_id=$(echo "$key" | json '["key_id"]')
secret=$(echo "$key" | json '["secret"]')
token=$(curl -fs -H 'Content-Type: application/json' \
  -d "{\"grant_type\":\"client_credentials\",\"client_id\":\"$key_id\",\"client_secret\":\"$secret\"}" \
  "$base/api/v1/auth/token/" | json '["access_token"]')
basic=$(printf '%s:%s' "$key_id" "$secret" | base64 -w0)

# The server's CPU time so far (user and system), in clock ticks.
server_ticks() { awk '{print $14 + $15}' "/proc/$nq_pid/stat"; }

row() {  # label connections wrk-args...
  local label=$1 conns=$2 line perf_pid="" ticks answers cpu; shift 2
  if [ -n "${PROFILE:-}" ] && [ "$label" = "$rows50" ]; then
    perf record ${PERF_CALLGRAPH:--g} -F 999 -p "$nq_pid" -o "$PROFILE" -- sleep "${DURATION%s}" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  ticks=$(server_ticks)
  line=$(wrk -t "$THREADS" -c "$conns" -d "$DURATION" --timeout 10s -s "$REPORT" "$@" | grep '^=> ')
  ticks=$(( $(server_ticks) - ticks ))
  [ -z "$perf_pid" ] || wait "$perf_pid" || true
  read -r _ rps p99 mix errors <<<"$line"
  # Server CPU time per answer (worker spinning included), in microseconds.
  answers=$(awk -F'[x ]' '{n = 0; for (i = 2; i <= NF; i += 2) n += $i; print n}' <<<"${mix//,/ }")
  cpu=$(awk -v t="$ticks" -v n="$answers" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.0f", (n > 0 ? t * 1e6 / hz / n : 0)}')
  printf '%-40s %6s %12s %12s  %-18s %6s %8s\n' "$label" "$conns" "$rps" "$p99 ms" "$mix" "$errors" "$cpu"
}

# Fifty more sign-ins, so that the administrator's log holds at least 50 events
# for the 50-row read (the sign-in limiter admits 60 a minute).
seq 50 | xargs -P 16 -I{} curl -fs -o /dev/null -b "$jar" -H "X-CSRF-Token: $csrf" \
  -H 'Content-Type: application/json' -d "{\"email\":\"$ADMIN\",\"password\":\"$PASSWORD\"}" "$base/api/v1/login/"
rows=$(curl -fs -H "Cookie: $cookie" "$base/api/v1/security-events/?limit=50" | json '["events"].__len__()')
[ "$rows" = 50 ] || { echo "the 50-row read returned $rows rows"; exit 1; }

target="$base/api/v1/security-events/?limit=1"
echo "wrk -t$THREADS -d$DURATION on $(nproc) CPUs ($(uname -m)), load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-40s %6s %12s %12s  %-18s %6s %8s\n' "credential" "conns" "requests/s" "p99" "statuses" "errors" "cpu µs"
rows50="session cookie (GET, 200 read, 50 rows)"
if [ "${ONLY:-}" = rows50 ]; then
  row "$rows50" "$CONNECTIONS" -H "Cookie: $cookie" "$base/api/v1/security-events/?limit=50"
  exit 0
fi
row "session cookie (GET, 200 read)" "$CONNECTIONS" -H "Cookie: $cookie" "$target"
row "$rows50" "$CONNECTIONS" -H "Cookie: $cookie" "$base/api/v1/security-events/?limit=50"
row "session cookie (GET, 400 before read)" "$CONNECTIONS" -H "Cookie: $cookie" "$base/api/v1/security-events/?severity=none"
row "bearer token (GET, 403 role check)" "$CONNECTIONS" -H "Authorization: Bearer $token" "$target"
row "Basic key:secret (GET, 403 role check)" "$CONNECTIONS" -H "Authorization: Basic $basic" "$target"

limit=$(write PUT /api/v1/admin/config/ '{"rate_limit_login_per_min":100000}' | json '["rate_limit_login_per_min"]')
[ "$limit" = 100000 ] || { echo "could not raise the sign-in limiter (got $limit)"; exit 1; }
NQ_METHOD=POST NQ_BODY="{\"email\":\"$ADMIN\",\"password\":\"$PASSWORD\"}" \
  row "sign-in POST /login/ (limiter 100000/min)" "$LOGIN_CONNECTIONS" \
  -H "Cookie: $(awk '$6 ~ /^csrf_token/ {print $6 "=" $7}' "$jar")" -H "X-CSRF-Token: $csrf" "$base/api/v1/login/"
