#!/usr/bin/env bash
# Bulk enrichment of 500 ip nodes by three sources (ip-api, virustotal,
# abuseipdb: 1,500 outside requests) through nqdb, beside curl making the
# same 1,500 requests with --parallel --parallel-max 8. Both against the
# fake outside services on loopback; the throttle's spacing is off (factor 0).
# Run from the repository root after a build with -DNQ_BUILD_BENCH=ON.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${NQ_BUILD_DIR:-build}
work=$(mktemp -d)
cleanup() {
  kill "${nq_pid:-}" "${fake_pid:-}" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ -n "${db_name:-}" ]; then
    psql -h 127.0.0.1 -p "$NQ_TEST_PG_PORT" -U nqtest -d postgres -qc "DROP DATABASE IF EXISTS $db_name WITH (FORCE)" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$BUILD/bench/enrichment/enrich_fake" > "$work/fake.url" &
fake_pid=$!
for _ in $(seq 100); do [ -s "$work/fake.url" ] && break; sleep 0.05; done
fake=$(cat "$work/fake.url")

# PostgreSQL when a test server is up (scripts/pg-test-server.sh), else SQLite.
if [ -n "${NQ_TEST_PG_PORT:-}" ]; then
  db_name="bench_enrich_$$"
  psql -h 127.0.0.1 -p "$NQ_TEST_PG_PORT" -U nqtest -d postgres -qc "CREATE DATABASE $db_name"
  db_args=(--deployment local --db-host 127.0.0.1 --db-port "$NQ_TEST_PG_PORT" --db-username nqtest --db-name "$db_name" --db-sslmode disable)
  count_runs() { psql -h 127.0.0.1 -p "$NQ_TEST_PG_PORT" -U nqtest -d "$db_name" -Atc "SELECT count(*) FROM audit_logs WHERE action = 'enrich'"; }
else
  db_args=(--sqlite-dsn "$work/nq.db")
  count_runs() { sqlite3 -cmd '.timeout 5000' "$work/nq.db" "SELECT count(*) FROM audit_logs WHERE action = 'enrich'"; }
fi
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$work" && NQDB_ENRICH_IP_API_URL=$fake NQDB_ENRICH_VIRUSTOTAL_URL=$fake NQDB_ENRICH_ABUSEIPDB_URL=$fake \
  NQDB_ENRICH_SPACING_SCALE=0 exec "$OLDPWD/$BUILD/src/cmd/nqdb" serve --test --port "$port" --metrics-port 0 \
  --admin-email ops@example.com --admin-password Correct-Horse-9 --outbound-allow-cidrs 127.0.0.1/32 \
  "${db_args[@]}" > "$work/nqdb.log" 2>&1) &
nq_pid=$!
base="http://127.0.0.1:$port/api/v1"
for _ in $(seq 300); do curl -sf "http://127.0.0.1:$port/readyz" > /dev/null && break; sleep 0.1; done

sid=$(curl -sf "$base/login/" -H 'Content-Type: application/json' \
  -d '{"email":"ops@example.com","password":"Correct-Horse-9"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["sessionid"])')
h=(-H "sessionid: $sid" -H 'Content-Type: application/json')
curl -sf "${h[@]}" -X PUT "$base/enrichment/config/" -d '{"enrichment_enabled":true,
  "bundled_secrets":{"virustotal":"vt","abuseipdb":"ab"},"disabled_bundled":["whois","passivedns"]}' > /dev/null
python3 - "$work/nodes.json" <<'PY'
import json, sys
nodes = [{"type_name": "nbi", "properties": {"value": f"198.51.{i // 250}.{i % 250 + 1}", "indicator_type": "ip"}}
         for i in range(500)]
json.dump({"nodes": nodes}, open(sys.argv[1], "w"))
PY
curl -sf "${h[@]}" "$base/graph/bulk" -d @"$work/nodes.json" > "$work/made.json"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); ids=d["node_ids"]; json.dump({"node_ids": ids}, open(sys.argv[2], "w")); print(len(ids), "nodes")' \
  "$work/made.json" "$work/ids.json"
curl -sf -X POST "$fake/__control/reset" > /dev/null

start=$(date +%s.%N)
curl -sf "${h[@]}" "$base/enrichment/bulk/" -d @"$work/ids.json" > /dev/null
until [ "$(curl -sf "$fake/__control/requests" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')" -ge 1500 ] &&
      [ "$(count_runs)" -ge 500 ]; do
  sleep 0.05
done
end=$(date +%s.%N)
nq_s=$(python3 -c "print($end - $start)")

# The same 1,500 requests by curl, 8 at a time, each on a connection of its own.
curl -sf "$fake/__control/requests" | python3 -c '
import json, sys
for r in json.load(sys.stdin):
    print("url = \"" + sys.argv[1] + r["path"] + "\"")
    print("output = /dev/null")' "$fake" > "$work/curl.cfg"
start=$(date +%s.%N)
curl -s --parallel --parallel-max 8 --no-keepalive -K "$work/curl.cfg"
end=$(date +%s.%N)
curl_s=$(python3 -c "print($end - $start)")
python3 -c "
nq, c = $nq_s, $curl_s
print(f'nqdb bulk: 1500 requests in {nq:.2f} s ({1500 / nq:.0f}/s)')
print(f'curl:      1500 requests in {c:.2f} s ({1500 / c:.0f}/s)')
print(f'nqdb at {100 * c / nq:.0f} % of curl\'s rate')"
