#!/usr/bin/env bash
# migrate-db over a million rows beside pgloader (Debian) copying the same
# SQLite file, and a raw COPY of the same rows into the same schema, in one
# run on a throwaway PostgreSQL. Rows are counted as migrate-db prints them.
# Run from the repository's root after a build: bash bench/migrate/run.sh
set -euo pipefail
NQDB=${NQDB:-$PWD/build/src/cmd/nqdb}
ROWS=${ROWS:-1000000}
. bench/lib.sh
nq_work_with_pg nqmigrate
host=$(sed -n 's/.*host=\([^ ]*\).*/\1/p' <<<"$NQ_TEST_PG_DSN")
port=$(sed -n 's/.*port=\([^ ]*\).*/\1/p' <<<"$NQ_TEST_PG_DSN")
user=$(sed -n 's/.*user=\([^ ]*\).*/\1/p' <<<"$NQ_TEST_PG_DSN")

# The source: a database made by serve, with ROWS feedback rows (times, a
# boolean, bytes, texts).
mkdir -p "$work/src"
sport=$(free_port)
(cd "$work/src" && exec "$NQDB" serve --test --host 127.0.0.1 --port "$sport" --metrics-port 0 \
  --admin-email ops@example.com --admin-password Bench-Horse-9 >stdout.txt 2>stderr.txt) &
spid=$!
nq_wait_live "http://127.0.0.1:$sport" "$work/src/stderr.txt"
kill -TERM "$spid"; wait "$spid" || true
sqlite3 "$work/src/nq.db" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $ROWS)
  INSERT INTO feedbacks (id, created_at, updated_at, tlp, archived, feedback_type, message, screenshot, user_agent)
  SELECT printf('%08x-0000-4000-8000-%012x', i, i), '2026-12-01T10:00:00.' || printf('%09d', i) || 'Z',
         '2026-12-01 10:00:00', 'white', i % 2, 'bug', 'message number ' || i, randomblob(32), 'bench/1.0' FROM n;"

seconds() { python3 -c 'import sys,time; print(time.monotonic())'; }
for db in target loader raw; do psql "$NQ_TEST_PG_DSN" -qc "CREATE DATABASE $db" >/dev/null; done

t0=$(seconds)
(cd "$work" && "$NQDB" migrate-db --from-sqlite "$work/src/nq.db" --db-host "$host" --db-port "$port" \
   --db-username "$user" --db-name target --db-sslmode disable >migrate.txt 2>&1)
t1=$(seconds)
rows=$(awk '/^done/ {print $3}' "$work/migrate.txt")

t2=$(seconds)
pgloader --quiet "sqlite://$work/src/nq.db" "postgresql://$user@$host:$port/loader" >"$work/pgloader.txt" 2>&1 \
  || { cat "$work/pgloader.txt"; exit 1; }
t3=$(seconds)

# The raw COPY: the same feedback rows as CSV into the schema migrate-db made.
pg_dump -s -d "host=$host port=$port user=$user dbname=target" | psql -q -d "host=$host port=$port user=$user dbname=raw" >/dev/null
sqlite3 -csv "$work/src/nq.db" "SELECT id, created_at, updated_at, tlp, CASE archived WHEN 1 THEN 't' ELSE 'f' END,
  feedback_type, message, '\\x' || hex(screenshot), user_agent FROM feedbacks" >"$work/rows.csv"
t4=$(seconds)
psql -q -d "host=$host port=$port user=$user dbname=raw" -c "\\copy feedbacks (id, created_at, updated_at, tlp, archived, feedback_type, message, screenshot, user_agent) FROM '$work/rows.csv' CSV"
t5=$(seconds)

python3 - "$rows" "$ROWS" "$t0" "$t1" "$t2" "$t3" "$t4" "$t5" <<'PY'
import sys
rows, feedback = int(sys.argv[1]), int(sys.argv[2])
t0, t1, t2, t3, t4, t5 = map(float, sys.argv[3:])
mig, loader, raw = t1 - t0, t3 - t2, t5 - t4
print(f"migrate-db   {rows:>9} rows  {mig:7.2f} s  {rows / mig:>10,.0f} rows/s")
print(f"pgloader     {rows:>9} rows  {loader:7.2f} s  {rows / loader:>10,.0f} rows/s")
print(f"raw COPY     {feedback:>9} rows  {raw:7.2f} s  {feedback / raw:>10,.0f} rows/s  (the feedback rows alone)")
print(f"migrate-db at {100 * loader / mig:.0f} % of pgloader's rate (goal >= 60 %); "
      f"a raw COPY of the rows would take {100 * raw / mig:.0f} % of migrate-db's time")
PY
