#!/usr/bin/env bash
# Authentication load benchmark: wrk against one nqdb on loopback (SQLite in a
# scratch directory), for the same authenticated GET by session id, by bearer
# token and by Basic API-key credentials, and the rate of password sign-ins
# (wrong password) through the sign-in limiter. Prints requests/s, p99 latency
# and the status mix for each.
#
#   bash bench/auth/run.sh [path/to/nqdb]
#
# Environment: DURATION (default 10s), CONNECTIONS (64), THREADS (4).
# The GET is /api/v1/security-events/?limit=1: a session of the administrator
# reads the log (200); an API key passes authentication and the scope guard and
# is refused by the role check (403), so the three runs cost the same handler
# work apart from the credential check. Basic pays one bcrypt comparison per
# request; bearer pays none. The sign-in run comes from one address, so after
# the first requests of the minute it measures the limiter's 429 answers.
set -euo pipefail
cd "$(dirname "$0")/../.."

NQDB=${1:-build/src/cmd/nqdb}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-4}
ADMIN=bench@example.com
PASSWORD=Bench-Horse-9

command -v wrk >/dev/null || { echo "missing wrk (bash scripts/setup.sh)"; exit 1; }
[ -x "$NQDB" ] || { echo "missing $NQDB (build the nqdb target first)"; exit 1; }
NQDB=$(readlink -f "$NQDB")

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
base="http://127.0.0.1:$port"
work=$(mktemp -d /tmp/nq-bench-auth.XXXXXX)
nq_pid=""
cleanup() {
  [ -n "$nq_pid" ] && kill -TERM "$nq_pid" 2>/dev/null && wait "$nq_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && exec "$NQDB" serve --port "$port" --metrics-port 0 --admin-email "$ADMIN" \
  --admin-password "$PASSWORD" --jwt-secret "bench-secret-$(date +%s)" >"$work/out.log" 2>&1) &
nq_pid=$!
for _ in $(seq 1 150); do curl -fs -o /dev/null "$base/livez" && break; sleep 0.1; done

json() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }
# Writes with a session need the double-submit CSRF cookie and header.
csrf=$(curl -fs -D - -o /dev/null "$base/api/v1/version" | sed -n 's/^[Ss]et-[Cc]ookie: \(csrf_token[^=]*\)=\([^;]*\).*/\1=\2/p')
csrf_value=${csrf#*=}
sid=$(curl -fs -H "Cookie: $csrf" -H "X-CSRF-Token: $csrf_value" -H 'Content-Type: application/json' -d "{\"email\":\"$ADMIN\",\"password\":\"$PASSWORD\"}" \
  "$base/api/v1/login/" | json '["sessionid"]')
key=$(curl -fs -H "sessionid: $sid" -H "Cookie: $csrf" -H "X-CSRF-Token: $csrf_value" -H 'Content-Type: application/json' \
  -d '{"name":"bench","scopes":["graph:read"]}' "$base/api/v1/auth/api-keys/")
key_id=$(echo "$key" | json '["key_id"]')
secret=$(echo "$key" | json '["secret"]')
token=$(curl -fs -H 'Content-Type: application/json' \
  -d "{\"grant_type\":\"client_credentials\",\"client_id\":\"$key_id\",\"client_secret\":\"$secret\"}" \
  "$base/api/v1/auth/token/" | json '["access_token"]')
basic=$(printf '%s:%s' "$key_id" "$secret" | base64 -w0)

cat >"$work/report.lua" <<'LUA'
local threads = {}
setup = function(thread) table.insert(threads, thread) end
init = function() statuses = {} end
response = function(status) statuses[status] = (statuses[status] or 0) + 1 end
done = function(summary, latency)
  local total, mix = {}, {}
  for _, t in ipairs(threads) do
    for s, n in pairs(t:get("statuses")) do total[s] = (total[s] or 0) + n end
  end
  for s, n in pairs(total) do mix[#mix + 1] = s .. "x" .. n end
  io.write(string.format("  => %.0f req/s  p99 %.2f ms  statuses %s\n", summary.requests / (summary.duration / 1e6),
    latency:percentile(99) / 1000, table.concat(mix, " ")))
end
LUA
cat >"$work/login.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Cookie"] = "$csrf"
wrk.headers["X-CSRF-Token"] = "$csrf_value"
wrk.body = '{"email":"$ADMIN","password":"wrong"}'
LUA
cat "$work/report.lua" >>"$work/login.lua"

target="$base/api/v1/security-events/?limit=1"
run() {  # label, wrk args...
  local label=$1; shift
  echo "$label"
  wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" "$@" | grep -E '^  =>'
}
run "session id" -s "$work/report.lua" -H "sessionid: $sid" "$target"
run "bearer token" -s "$work/report.lua" -H "Authorization: Bearer $token" "$target"
run "basic credentials" -s "$work/report.lua" -H "Authorization: Basic $basic" "$target"
# The sign-in limiter: one client address, so past the limit the answers are 429.
run "sign-in (wrong password, one address)" -s "$work/login.lua" "$base/api/v1/login/"
