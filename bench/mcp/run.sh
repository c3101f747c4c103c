#!/usr/bin/env bash
# The MCP endpoint and the run statistics, one run each (README, "Performance"):
#  1. tools/list and ping through the MCP SDK's client (tests/mcpsdk) against
#     nqdb's POST /api/v1/mcp and against the SDK's own McpServer (stateless
#     Streamable HTTP on Node), same machine, same clients;
#  2. 200 MCP skill calls held by a slow model service: the runs' reads per
#     second per call (PostgreSQL's index scans of the runs table over a
#     window) and the server's threads before and during the calls;
#  3. GET /runs/stats over 1,000,000 runs beside the same COUNT/SUM statements
#     written by hand in one psql session.
# Usage: bash bench/mcp/run.sh [path/to/nqdb] (PostgreSQL from NQ_TEST_PG_DSN).
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
NQDB=$(realpath "${1:-build/src/cmd/nqdb}")
SDK=tests/mcpsdk
SECS=${NQ_BENCH_SECS:-10}
CLIENTS=${NQ_BENCH_CLIENTS:-16}

model_pid=""
sdk_pid=""
cleanup_all() {
  [ -n "$sdk_pid" ] && kill "$sdk_pid" 2>/dev/null || true
  [ -n "$model_pid" ] && kill "$model_pid" 2>/dev/null || true
  nq_bench_server_cleanup
}

# A bearer token of a new API key of the administrator with SCOPES (JSON list).
bearer() {
  local made id secret
  made=$(curl -fs -b "$jar" -H "X-CSRF-Token: $csrf" -H 'Content-Type: application/json' \
    -d "{\"name\":\"bench\",\"scopes\":$1}" "$base/api/v1/auth/api-keys/")
  id=$(jq -r .key_id <<<"$made")
  secret=$(jq -r .secret <<<"$made")
  curl -fs -H 'Content-Type: application/json' \
    -d "{\"grant_type\":\"client_credentials\",\"client_id\":\"$id\",\"client_secret\":\"$secret\"}" \
    "$base/api/v1/auth/token/" | jq -r .access_token
}

echo "== 1. tools/list and ping through the SDK client ($CLIENTS clients, ${SECS} s each)"
nq_bench_server nqbench-mcp sqlite
trap cleanup_all EXIT
token=$(bearer '["graph:read"]')
sdk_port=$(free_port)
node "$SDK/sdk_server.mjs" "$sdk_port" &
sdk_pid=$!
for _ in $(seq 1 50); do curl -s -o /dev/null "http://127.0.0.1:$sdk_port/" && break; sleep 0.1; done
for op in tools/list ping; do
  ours=$(cd "$SDK" && node bench.mjs "$base/api/v1/mcp" "$token" "$op" "$SECS" "$CLIENTS")
  theirs=$(cd "$SDK" && node bench.mjs "http://127.0.0.1:$sdk_port/mcp" - "$op" "$SECS" "$CLIENTS")
  awk -v op="$op" -v a="${ours% *}" -v b="${theirs% *}" -v fa="${ours#* }" -v fb="${theirs#* }" \
    'BEGIN {printf "%-10s nqdb %6d/s (%d failed)  SDK server %6d/s (%d failed)  ratio %.2fx\n", op, a, fa, b, fb, a / b}'
done
kill "$sdk_pid"; sdk_pid=""
nq_bench_server_cleanup

echo "== 2. 200 MCP skill calls held by a slow model service (PostgreSQL)"
model_port=$(free_port)
node -e "require('http').createServer(() => {}).listen($model_port, '127.0.0.1')" &
model_pid=$!
nq_bench_server nqbench-mcp postgres --outbound-allow-cidrs 127.0.0.1/32
trap cleanup_all EXIT
curl -fs -b "$jar" -H "X-CSRF-Token: $csrf" -H 'Content-Type: application/json' -X PUT \
  -d "{\"provider\":\"openai\",\"api_key\":\"sk-bench\",\"base_url\":\"http://127.0.0.1:$model_port\"}" \
  "$base/api/v1/tenant/provider-config" >/dev/null
token=$(bearer '["graph:read","graph:write"]')
threads_before=$(awk '/^Threads:/ {print $2}' "/proc/$nq_pid/status")
for i in $(seq 1 200); do
  curl -s -o /dev/null -m 200 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d "{\"jsonrpc\":\"2.0\",\"id\":$i,\"method\":\"tools/call\",\"params\":{\"name\":\"auto-link\",\"arguments\":{\"node_ids\":[]}}}" \
    "$base/api/v1/mcp" &
done
for _ in $(seq 1 600); do
  [ "$(psql "$pg_dsn" -qAt -c 'SELECT count(*) FROM runs')" = 200 ] && break; sleep 0.1
done
sleep 2  # every call past its first look
scans() { psql "$pg_dsn" -qAt -c "SELECT coalesce(idx_scan, 0) + coalesce(seq_scan, 0) FROM pg_stat_user_tables WHERE relname = 'runs'"; }
window=10
s0=$(scans); t0=$(date +%s.%N)
sleep "$window"
s1=$(scans); t1=$(date +%s.%N)
threads_during=$(awk '/^Threads:/ {print $2}' "/proc/$nq_pid/status")
awk -v a="$s0" -v b="$s1" -v t0="$t0" -v t1="$t1" -v tb="$threads_before" -v td="$threads_during" \
  'BEGIN {r = (b - a) / (t1 - t0) / 200; printf "run reads %.2f/s per call (goal <= 2.2)  threads %d before, %d during\n", r, tb, td}'
nq_bench_server_cleanup
kill "$model_pid" 2>/dev/null || true; model_pid=""
wait 2>/dev/null || true

echo "== 3. GET /runs/stats over 1,000,000 runs (PostgreSQL)"
nq_bench_server nqbench-mcp postgres
trap cleanup_all EXIT
tenant=$(psql "$pg_dsn" -qAt -c "SELECT user_tenant FROM users WHERE email = 'ops@example.com'")
psql "$pg_dsn" -q -c "INSERT INTO runs (id, created_at, updated_at, tlp, archived, skill_name, skill_version, run_status,
  provider, latency_ms, prompt_tokens, output_tokens, total_tokens, usage_estimated, run_tenant)
  SELECT gen_random_uuid(), now() - (i % 5400) * interval '16 minutes', now(), 'white', false, 'auto-link', '1', 'done',
    (ARRAY['openai','anthropic','google','nq'])[1 + i % 4], 10, i % 100, i % 50, i % 150, false, '$tenant'
  FROM generate_series(1, 1000000) AS i" -c 'ANALYZE runs'
n=${NQ_BENCH_STATS_CALLS:-20}
curl -fs -b "$jar" "$base/api/v1/runs/stats" >/dev/null  # warm
t0=$(date +%s%N)
for _ in $(seq 1 "$n"); do curl -fs -b "$jar" "$base/api/v1/runs/stats" >/dev/null; done
route_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
sql=""
for d in 1 7 30; do
  sql+="SELECT count(*), sum(prompt_tokens), sum(output_tokens), sum(total_tokens) FROM runs WHERE run_tenant = '$tenant' AND created_at >= now() - interval '$d days';"
done
sql+="SELECT provider, count(*), sum(total_tokens) FROM runs WHERE run_tenant = '$tenant' AND created_at >= now() - interval '7 days' GROUP BY provider;"
script="$work/stats.sql"
: >"$script"
for _ in $(seq 1 "$n"); do echo "$sql" >>"$script"; done
psql "$pg_dsn" -qAt -c "$sql" >/dev/null  # warm
t0=$(date +%s%N)
psql "$pg_dsn" -qAt -f "$script" >/dev/null
sql_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
awk -v r="$route_ms" -v s="$sql_ms" -v n="$n" \
  'BEGIN {printf "GET /runs/stats %.1f ms, hand-written SQL %.1f ms per call: %.0f%% of its rate (goal >= 50%%)\n", r / n, s / n, 100 * s / r}'
