#!/usr/bin/env bash
# Import benchmark: starts nqdb on loopback (SQLite file, or a database on a
# PostgreSQL server), signs in, and uploads through the running server a CSV
# file of ROWS/10 and of ROWS node rows and a STIX bundle of STIX_OBJECTS
# objects (nine in ten indicators with a file hash, one in ten relationships
# between them). For each import it reports nodes per second, the server's peak
# resident memory during the import (VmHWM, reset before each import) and the
# bytes it wrote (its write calls: log, checkpoints, temporary files, answer
# spool) and the CPU time it took (all threads; the import is one); the
# small CSV is then imported once more with wrk against /api/v1/version in
# 2-second slices while it runs (p99 of each slice). Beside them, in the same run, the raw bulk insert of the same
# node rows (SQLite: graph_bench rawinsert, one prepared INSERT in one
# transaction; PostgreSQL: INSERT ... SELECT of the imported rows into a copy
# of the table), with and without the table's indexes. On SQLite the STIX
# import has a comparator of its own: the node rows it wrote, written again raw
# (their own ids, in the bundle's order) into a copy of the database taken just
# before its upload, so into the table with its indexes as the import found it.
#
#   bash bench/graph/import.sh [build dir]
#
# Environment: BACKEND (sqlite or postgres; postgres needs NQ_TEST_PG_DSN from
# scripts/pg-test-server.sh), ROWS (default 1000000), STIX_OBJECTS (100000),
# PROFILE (a file: perf records the server during the import PROFILE_IMPORT,
# csv_large by default; stix for the bundle).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${1:-build}
NQDB=$(readlink -f "$BUILD/src/cmd/nqdb")
BENCH=$(readlink -f "$BUILD/bench/graph/graph_bench")
BACKEND=${BACKEND:-sqlite}
ROWS=${ROWS:-1000000}
STIX_OBJECTS=${STIX_OBJECTS:-100000}
for f in "$NQDB" "$BENCH"; do [ -x "$f" ] || { echo "missing $f (build nqdb and graph_bench)"; exit 1; }; done
command -v wrk >/dev/null || { echo "missing wrk (bash scripts/setup.sh)"; exit 1; }

. bench/lib.sh
nq_bench_server nq-import-bench "$BACKEND" --no-ledger

python3 - "$work" "$ROWS" "$STIX_OBJECTS" <<'PY'
import json, sys, uuid, hashlib
work, rows, objects = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for name, n in (("small.csv", rows // 10), ("large.csv", rows)):
    with open(f"{work}/{name}", "w") as f:
        f.write("type,tlp,value,hash_type\n")
        for i in range(n):
            f.write(f"hbi,white,sha-{i:08d},sha256\n")
ids = []
with open(f"{work}/bundle.json", "w") as f:
    f.write('{"type":"bundle","id":"bundle--%s","objects":[' % uuid.uuid4())
    for i in range(objects):
        if i % 10 == 9 and len(ids) > 2:
            o = {"type": "relationship", "spec_version": "2.1", "id": f"relationship--{uuid.uuid4()}",
                 "relationship_type": "related-to", "source_ref": ids[-1], "target_ref": ids[-2]}
        else:
            h = hashlib.sha256(str(i).encode()).hexdigest()
            o = {"type": "indicator", "spec_version": "2.1", "id": f"indicator--{uuid.uuid4()}",
                 "name": f"file {i}", "pattern_type": "stix", "valid_from": "2024-01-01T00:00:00Z",
                 "created": "2024-01-01T00:00:00Z", "modified": "2024-01-01T00:00:00Z",
                 "pattern": f"[file:hashes.'SHA-256' = '{h}']", "indicator_types": ["malicious-activity"]}
            ids.append(o["id"])
        f.write(("," if i else "") + json.dumps(o))
    f.write("]}")
PY

# The server's CPU time (user and system, all threads) in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$nq_pid/stat"; }
status_kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$nq_pid/status"; }

# upload <label> <route> <file> [load]: one import; with "load", wrk slices
# against /version run while it does.
upload() {
  local label=$1 route=$2 file=$3 load=${4:-}
  echo 5 > "/proc/$nq_pid/clear_refs"  # resets VmHWM to the current resident size
  local rss0; rss0=$(status_kb VmRSS)
  local wrote0; wrote0=$(awk '$1 == "wchar:" {print $2}' "/proc/$nq_pid/io")
  local cpu0; cpu0=$(cpu_ticks)
  curl -s -o "$work/answer.json" -w '%{http_code} %{time_total}' -b "$jar" -H "X-CSRF-Token: $csrf" \
    -F "file=@$work/$file" "$base/api/v1/graph/import/$route" >"$work/code.txt" &
  local up=$!
  local perf_pid=""
  if [ -n "${PROFILE:-}" ] && [ "$label" = "${PROFILE_IMPORT:-csv_large}" ]; then
    perf record --call-graph dwarf,16384 -F 200 -p "$nq_pid" -o "$PROFILE" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  : >"$work/p99.txt"
  for _ in $(seq 1 300); do
    [ -n "$load" ] || break
    kill -0 "$up" 2>/dev/null || break
    wrk -t2 -c8 -d2s --latency "$base/api/v1/version" | awk '$1 == "99%" {print $2}' >>"$work/p99.txt"
  done
  wait "$up"
  [ -n "$perf_pid" ] && kill -INT "$perf_pid" && wait "$perf_pid" || true
  read -r code secs <"$work/code.txt" || true
  local wrote; wrote=$(( $(awk '$1 == "wchar:" {print $2}' "/proc/$nq_pid/io") - wrote0 ))
  local cpu; cpu=$(( $(cpu_ticks) - cpu0 ))
  python3 - "$label" "$code" "$work/answer.json" "$secs" "$rss0" "$(status_kb VmHWM)" "$work/p99.txt" "$wrote" \
    "$(python3 -c "import os, sys; print(int(sys.argv[1]) / os.sysconf('SC_CLK_TCK'))" "$cpu")" <<'PY'
import json, sys
label, code, answer, secs, rss0, hwm, p99f, wrote, cpu = sys.argv[1:10]
a = json.load(open(answer))
nodes = a.get("nodes_created", 0)
errors = len(a.get("errors") or [])
secs = float(secs)
def ms(t):
    return float(t[:-2]) if t.endswith("ms") else float(t[:-2]) / 1000 if t.endswith("us") else float(t[:-1]) * 1000
p99 = [ms(l.strip()) for l in open(p99f) if l.strip()]
worst = f"; /api/v1/version p99 worst {max(p99):.2f} ms over {len(p99)} slices of 2 s" if p99 else ""
print(f"{label}: HTTP {code}, {nodes} nodes, {a.get('edges_created', 0)} edges, {errors} errors in {secs:.1f} s "
      f"= {nodes / secs:.0f} nodes/s; peak RSS {int(hwm) / 1024:.0f} MiB ({(int(hwm) - int(rss0)) / 1024:.0f} MiB "
      f"above the {int(rss0) / 1024:.0f} MiB before), {int(wrote) / 2**20:.0f} MiB written, {float(cpu):.1f} s CPU{worst}")
print(f"rate_{label}={nodes / secs:.0f}")
PY
}

echo "== $BACKEND: imports through the server"
upload csv_small csv small.csv | tee -a "$work/out.txt"
upload csv_large csv large.csv | tee -a "$work/out.txt"
if [ "$BACKEND" != postgres ]; then
  # The database as the STIX import finds it, for the raw insert of the same
  # rows below (SQLite's backup copies it page by page, as it is).
  python3 -c 'import sqlite3, sys; sqlite3.connect(sys.argv[1]).backup(sqlite3.connect(sys.argv[2]))' \
    "$work/nqdb.db" "$work/before_stix.db"
fi
upload stix stix bundle.json | tee -a "$work/out.txt"
python3 -c 'import json, sys; print("\n".join(json.load(open(sys.argv[1]))["node_ids"]))' "$work/answer.json" \
  >"$work/stix_ids.txt"
# The same file again is a retry of a recorded import, which writes nothing:
# its job is removed first so that the rows are written anew.
for job in $(curl -s -b "$jar" "$base/api/v1/graph/import/jobs" |
  python3 -c 'import json, sys; print(" ".join(j["id"] for j in json.load(sys.stdin)["jobs"] if j["kind"] == "csv"))'); do
  curl -s -o /dev/null -b "$jar" -H "X-CSRF-Token: $csrf" -X DELETE "$base/api/v1/graph/import/jobs/$job"
done
upload csv_small_under_load csv small.csv load | tee -a "$work/out.txt"

echo "== raw bulk insert of the same node rows ($ROWS)"
if [ "$BACKEND" = postgres ]; then
  psql "$pg_dsn" -qc "CREATE TABLE raw_plain (LIKE graph_nodes); CREATE TABLE raw_indexed (LIKE graph_nodes INCLUDING ALL)"
  n=$(psql "$pg_dsn" -qAt -c "SELECT count(*) FROM graph_nodes")
  psql "$pg_dsn" -qc "SELECT count(*) FROM graph_nodes" >/dev/null  # warm the table
  plain=$(nq_pg_ms "INSERT INTO raw_plain SELECT * FROM graph_nodes")
  indexed=$(nq_pg_ms "INSERT INTO raw_indexed SELECT * FROM graph_nodes")
  raw="raw_nodes_per_s=$(python3 -c "print(round($n / ($plain / 1000)))")
raw_indexed_nodes_per_s=$(python3 -c "print(round($n / ($indexed / 1000)))")"
else
  raw=$("$BENCH" rawinsert "$work/nqdb.db" "$ROWS" "$work/before_stix.db" "$work/stix_ids.txt")
  rm -f "$work/before_stix.db"*
fi
echo "$raw"
python3 - "$(sed -n 's/^rate_csv_large=//p' "$work/out.txt")" "$(sed -n 's/^rate_stix=//p' "$work/out.txt")" \
  "$(sed -n 's/^raw_nodes_per_s=//p' <<<"$raw")" "$(sed -n 's/^raw_indexed_nodes_per_s=//p' <<<"$raw")" \
  "$(sed -n 's/^raw_same_nodes_per_s=//p' <<<"$raw")" <<'PY'
import sys
csv, stix, raw, idx = (float(x) for x in sys.argv[1:5])
for name, v in (("CSV import", csv), ("STIX import", stix)):
    print(f"{name}: {v / raw:.2f} of the raw insert into the bare table, {v / idx:.2f} of the raw insert with the table's indexes")
if sys.argv[5]:
    print(f"STIX import: {stix / float(sys.argv[5]):.2f} of the raw insert of its own node rows into the table as it found it")
PY
