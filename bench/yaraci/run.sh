#!/usr/bin/env bash
# Rule CI under load and the detection check of a consortium bounty, in one
# run on loopback (SQLite file):
#
# 1. N (default 200) YARA submissions posted at once into CI against the fake
#    code host (tests/fakecodehost/fakecodehost.py), with the default timers
#    (a look at once, then every 3 s; 120 s limit) and scripted check runs
#    that complete after 10 s, 20 s and SLOW_MS (default 60 s). Reports the
#    check-run listings the host received beside the bound of one listing per
#    submission per 3 s tick (plus the first look), and the time until every
#    submission's outcome is stored beside the slowest scripted run.
# 2. POST /consortium/:id/bounty/:bounty_id/submit/ of a YARA rule through wrk
#    (CONNECTIONS connections, DURATION seconds) beside running `yara` on the
#    same rule file directly, CONNECTIONS at a time (xargs -P), for as many
#    runs as the route answered.
#
#   bash bench/yaraci/run.sh [build dir]
#
# Needs wrk, sqlite3, python3 and yara (scripts/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${1:-build}
NQDB=$(readlink -f "$BUILD/src/cmd/nqdb")
N=${N:-200}
SLOW_MS=${SLOW_MS:-60000}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-8}
[ -x "$NQDB" ] || { echo "missing $NQDB (build nqdb)"; exit 1; }
for p in wrk sqlite3 python3 yara; do command -v "$p" >/dev/null || { echo "missing $p (bash scripts/setup.sh)"; exit 1; }; done

. bench/lib.sh
host_port=$(free_port)
python3 tests/fakecodehost/fakecodehost.py --port "$host_port" & host_pid=$!
host="http://127.0.0.1:$host_port"
for _ in $(seq 1 100); do curl -fs -o /dev/null "$host/_control/health" && break; sleep 0.1; done

export NQDB_YARA_CI_BASE_URL=$host
nq_bench_server nq-yaraci-bench sqlite --test
trap 'kill "$host_pid" 2>/dev/null || true; nq_bench_server_cleanup' EXIT
sql() { sqlite3 -cmd '.timeout 5000' "$work/nqdb.db" "$1"; }
post() {  # path body [jar]: the answer's body
  local j=${3:-$jar} c
  c=$(awk '$6 ~ /^csrf_token/ {print $7}' "$j")
  curl -fs -b "$j" -H "X-CSRF-Token: $c" -H 'Content-Type: application/json' -X "${METHOD:-POST}" -d "$2" "$base/api/v1$1"
}

# The repository settings, read at start: set them and start again.
METHOD=PUT post /admin/config/ '{"yara_ci_token":"bench-token","yara_ci_owner":"acme","yara_ci_repo":"rules"}' >/dev/null
port=${base##*:}
kill -TERM "$nq_pid"; wait "$nq_pid" 2>/dev/null || true
(cd "$work" && exec "$NQDB" serve --host 127.0.0.1 --port "$port" --metrics-port "$(free_port)" \
   --sqlite-dsn "$work/nqdb.db" --admin-email ops@example.com --admin-password Bench-Horse-9 \
   --jwt-secret "$(head -c 32 /dev/urandom | base64 -w0)" --test >>stdout.txt 2>>stderr.txt) &
nq_pid=$!
nq_wait_live "$base" "$work/stderr.txt"

# An operator of the administrator's tenant and a researcher of another.
tenant=$(sql "SELECT user_tenant FROM users WHERE email = 'ops@example.com'")
hunters=$(python3 -c 'import uuid; print(uuid.uuid4())')
now=$(date -u +%Y-%m-%dT%H:%M:%S.000000000Z)
sql "INSERT INTO tenants (id, created_at, updated_at, tlp, archived, name, nqx_balance, attribution_policy, ingest_auto_approve)
     VALUES ('$hunters', '$now', '$now', 'white', 0, 'Hunters', 0, 'username', 0);
     UPDATE tenants SET nqx_balance = 100000000 WHERE id = '$tenant'"
for who in operator:poster:$tenant researcher:hunter:$hunters; do
  IFS=: read -r role name t <<<"$who"
  sql "INSERT INTO users (id, created_at, updated_at, tlp, archived, email, username, first_name, last_name, password, enabled,
         session_expire, stripe_account_ready, verified, totp_enabled, default_cluster_openness, preferred_currency, role_type, user_tenant)
       SELECT '$(python3 -c 'import uuid; print(uuid.uuid4())')', created_at, updated_at, 'amber', archived, '$name@example.com', '$name',
         first_name, last_name, password, enabled, session_expire, stripe_account_ready, verified, totp_enabled,
         default_cluster_openness, preferred_currency, '$role', '$t' FROM users WHERE email = 'ops@example.com'"
  nq_sign_in "$base" "$work/$name.jar" "$name@example.com" Bench-Horse-9 "$work/stderr.txt"
done
nq_sign_in "$base" "$jar" ops@example.com Bench-Horse-9 "$work/stderr.txt"

echo "== $N submissions in CI at once (runs complete after 10 s, 20 s and $((SLOW_MS / 1000)) s)"
curl -fs -H 'Content-Type: application/json' -d "{\"runs\":[
  {\"name\":\"Rules Analysis\",\"conclusion\":\"success\",\"start_ms\":0,\"done_ms\":10000},
  {\"name\":\"False Positives\",\"conclusion\":\"success\",\"start_ms\":0,\"done_ms\":20000},
  {\"name\":\"False Negatives\",\"conclusion\":\"success\",\"start_ms\":0,\"done_ms\":$SLOW_MS}]}" "$host/_control/runs" >/dev/null
bounty=$(post /bounty/ '{"title":"Loader rule","tlp":"green","engine":"yara","target_os":"windows","visibility":"public"}' "$work/poster.jar" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
cat >"$work/submit.sh" <<EOF
#!/usr/bin/env bash
c=\$(awk '\$6 ~ /^csrf_token/ {print \$7}' "$work/hunter.jar")
curl -fs -o /dev/null -b "$work/hunter.jar" -H "X-CSRF-Token: \$c" -H 'Content-Type: application/json' \
  -d "{\"bounty_id\":\"$bounty\",\"submission\":\"r\$1\",\"rule_text\":\"rule r\$1 { condition: true }\",\"rule_engine\":\"yara\"}" \
  "$base/api/v1/submission/"
EOF
start=$(date +%s.%N)
seq 1 "$N" | xargs -P 50 -n 1 bash "$work/submit.sh"
posted=$(date +%s.%N)
done_n=0
for _ in $(seq 1 3000); do
  done_n=$(sql "SELECT count(*) FROM bounty_responses WHERE ci_status IN ('success', 'failure', 'pending', 'error')")
  [ "$done_n" -ge "$N" ] && break
  sleep 0.1
done
finished=$(date +%s.%N)
outcomes=$(sql "SELECT ci_status || ' ' || count(*) FROM bounty_responses GROUP BY ci_status" | tr '\n' ' ')
listings=$(curl -fs "$host/_control/requests" | python3 -c 'import json, sys; print(sum(1 for r in json.load(sys.stdin) if r["path"].endswith("/check-runs")))')
python3 - "$N" "$SLOW_MS" "$start" "$posted" "$finished" "$listings" "$outcomes" <<'EOF'
import math, sys
n, slow_ms = int(sys.argv[1]), int(sys.argv[2])
start, posted, finished, listings = float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6])
batch = finished - start
bound = n * (math.ceil(batch / 3) + 1)
print(f"outcomes: {sys.argv[7]}")
print(f"posted in {posted - start:.2f} s; every outcome stored after {batch:.2f} s "
      f"= {batch / (slow_ms / 1000):.3f}x the slowest scripted run ({slow_ms / 1000:.0f} s; goal <= 1.1x)")
print(f"check-run listings {listings}, bound {bound} (one per submission per 3 s tick, plus the first look) "
      f"= {listings / bound:.3f}x (goal <= 1.0x); {listings / n:.1f} per submission")
EOF

echo "== POST .../submit/ of a YARA rule beside yara on the same rule ($CONNECTIONS at a time, ${DURATION} s)"
consortium=$(post /consortium/ '{"name":"Bench Ring"}' | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
cb=$(post "/consortium/$consortium/bounty/" '{"title":"Loader","artifact_type":"yara_rule","reward_nqx":0}' |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
rule='rule loader { strings: $a = "evil" $b = { 4D 5A } condition: $a or $b }'
printf '%s\n' "$rule" >"$work/rule.yar"
yara "$work/rule.yar" /dev/null  # compiles cleanly
body=$(python3 -c 'import json, sys; print(json.dumps({"content": sys.argv[1]}))' "$rule")
verdict=$(post "/consortium/$consortium/bounty/$cb/submit/" "$body")
echo "verdict: $verdict"
csrf=$(awk '$6 ~ /^csrf_token/ {print $7}' "$jar")
cat >"$work/submit.lua" <<EOF
wrk.method = "POST"
wrk.body = [==[$body]==]
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Cookie"] = "$(awk '{sub(/^#HttpOnly_/, "")} /^#/ || NF < 7 {next} {printf "%s=%s; ", $6, $7}' "$jar")"
wrk.headers["X-CSRF-Token"] = "$csrf"
done = function(summary, latency, requests)
  io.write(string.format("non-2xx %d\n", summary.errors.status))
end
EOF
out=$(wrk -t 2 -c "$CONNECTIONS" -d "${DURATION}s" --timeout 10s -s "$work/submit.lua" "$base/api/v1/consortium/$consortium/bounty/$cb/submit/")
route=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
requests=$(awk '/requests in/ {print $1}' <<<"$out")
bad=$(awk '/^non-2xx/ {print $2}' <<<"$out")
t0=$(date +%s.%N)
seq 1 "$requests" | xargs -P "$CONNECTIONS" -I{} yara "$work/rule.yar" /dev/null
t1=$(date +%s.%N)
python3 - "$route" "$requests" "$t0" "$t1" "$bad" <<'EOF'
import sys
route, n, t0, t1, bad = float(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
direct = n / (t1 - t0)
print(f"submit route {route:.0f}/s ({n} requests, {bad} not 2xx); yara directly {direct:.0f}/s "
      f"-> {100 * route / direct:.0f} % of its rate (goal >= 70 %)")
EOF
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
