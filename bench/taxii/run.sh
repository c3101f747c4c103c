#!/usr/bin/env bash
# TAXII objects benchmark: starts nqdb on loopback (SQLite file, or
# BACKEND=postgres on a fresh database of the server NQ_TEST_PG_DSN names),
# writes NODES indicator nodes (nbi, white, confidence 0 to 99) straight into
# its database, then drives wrk with an API key as Basic credentials at GET
# objects of "indicators" in pages of 100 and of 1 000, a page of 100 deep in
# the cursor (after 90 % of the nodes) and a page of 100 under
# match[confidence]=95 (which drops 95 % of the nodes), each beside nginx
# sending a file of the same bytes (that very page, saved) in the same run.
#
#   bash bench/taxii/run.sh [build dir]
#
# Environment: NODES (default 100000), DURATION (seconds, 10), CONNECTIONS
# (32), THREADS (4), BACKEND (sqlite or postgres). Needs wrk and nginx
# (scripts/setup.sh installs both).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${1:-build}
NQDB=$(readlink -f "$BUILD/src/cmd/nqdb")
NODES=${NODES:-100000}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-32}
THREADS=${THREADS:-4}
BACKEND=${BACKEND:-sqlite}
[ -x "$NQDB" ] || { echo "missing $NQDB (build nqdb)"; exit 1; }
command -v wrk >/dev/null || { echo "missing wrk (bash scripts/setup.sh)"; exit 1; }

. bench/lib.sh
nq_bench_server nq-taxii-bench "$BACKEND"
db="$work/nqdb.db"
sql() { sqlite3 "$db" "$1"; }
[ "$BACKEND" != postgres ] || sql() { psql "$pg_dsn" -qAt -c "$1"; }
tenant=$(sql "SELECT user_tenant FROM users WHERE email = 'ops@example.com'")

echo "== $BACKEND: writing $NODES indicator nodes"
if [ "$BACKEND" = postgres ]; then
  sql "INSERT INTO graph_nodes (id, created_at, updated_at, tlp, archived, type_name, properties, draft, graph_node_org)
       SELECT gen_random_uuid(), now(), now(), 'white', false, 'nbi',
              json_build_object('value', '10.' || (g / 65536) || '.' || (g / 256 % 256) || '.' || (g % 256),
                                'indicator_type', 'ipv4', 'confidence', g % 100), false, '$tenant'
       FROM generate_series(1, $NODES) g; ANALYZE graph_nodes"
else
  now=$(date -u +%Y-%m-%dT%H:%M:%S.000000000Z)
  sql "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < $NODES)
       INSERT INTO graph_nodes (id, created_at, updated_at, tlp, archived, type_name, properties, draft, graph_node_org)
       SELECT lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-8' ||
                    substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))), '$now', '$now', 'white', 0, 'nbi',
              json_object('value', '10.' || (n / 65536) || '.' || (n / 256 % 256) || '.' || (n % 256),
                          'indicator_type', 'ipv4', 'confidence', n % 100), 0, '$tenant' FROM g; ANALYZE"
fi

key=$(curl -fs -b "$jar" -H "X-CSRF-Token: $csrf" -H 'Content-Type: application/json' \
  -d '{"name":"bench","scopes":["graph:read"]}' "$base/api/v1/auth/api-keys/")
basic="Basic $(python3 -c 'import base64, json, sys; k = json.loads(sys.argv[1]); print(base64.b64encode((k["key_id"] + ":" + k["secret"]).encode()).decode())' "$key")"
deep=$(sql "SELECT id FROM graph_nodes WHERE type_name = 'nbi' ORDER BY id LIMIT 1 OFFSET $((NODES * 9 / 10))")
objects="/api/v1/taxii2/nq/collections/indicators/objects/"
names=(page100 page1000 deep100 confidence95)
paths=("$objects?limit=100" "$objects?limit=1000" "$objects?limit=100&next=$deep" "$objects?limit=100&match%5Bconfidence%5D=95")

# Each page saved, for nginx to send the same bytes.
mkdir -p "$work/nginx/www"
for i in "${!names[@]}"; do
  curl -fs -H "Authorization: $basic" "$base${paths[$i]}" >"$work/nginx/www/${names[$i]}.json"
done
nq_nginx_start "$work/nginx"

rate() { wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" "$@" | awk '/Requests\/sec/ {print $2}'; }
echo "== wrk ($THREADS threads, $CONNECTIONS connections, ${DURATION}s each)"
printf '%-14s %10s %12s %10s %8s\n' page "bytes" "nqdb req/s" "nginx/s" ratio
for i in "${!names[@]}"; do
  size=$(wc -c <"$work/nginx/www/${names[$i]}.json")
  ours=$(rate -H "Authorization: $basic" "$base${paths[$i]}")
  file=$(rate "http://127.0.0.1:$nginx_port/${names[$i]}.json")
  python3 -c 'import sys; n, s, o, f = sys.argv[1:]; print(f"{n:<14} {int(s):>10} {float(o):>12.0f} {float(f):>10.0f} {float(o)/float(f):>8.3f}")' \
    "${names[$i]}" "$size" "$ours" "$file"
done
echo "goal on SQLite: page100 >= 0.25 of nginx, page1000 >= 0.10"
