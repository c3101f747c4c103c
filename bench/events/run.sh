#!/usr/bin/env bash
# Event-stream benchmark: one nqdb (--test, SQLite in its scratch directory)
# holding STREAMS open event streams of one signed-in session, fed EVENTS events
# through the --test-only publishing hook. Prints the fan-out rate, the
# server's memory and its thread count.
#
#   bash bench/events/run.sh [path/to/nqdb]
#
# Environment: STREAMS (default 5000), EVENTS (200), BATCH (4).
set -euo pipefail
cd "$(dirname "$0")/../.."

NQDB=${1:-build/src/cmd/nqdb}
STREAMS=${STREAMS:-5000}
EVENTS=${EVENTS:-200}
BATCH=${BATCH:-4}
[ -x "$NQDB" ] || { echo "missing $NQDB (build the nqdb target first)"; exit 1; }
NQDB=$(readlink -f "$NQDB")
HERE=$(pwd)

ulimit -n "$(ulimit -Hn)"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
work=$(mktemp -d /tmp/nq-bench-events.XXXXXX)
nq_pid=""
cleanup() {
  [ -n "$nq_pid" ] && kill -TERM "$nq_pid" 2>/dev/null && wait "$nq_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && NQDB_E2E_EVENTS=1 LOG_LEVEL=warn exec "$NQDB" serve --test --port "$port" --metrics-port 0 \
  --admin-email bench@example.com --admin-password Bench-Pass-123 >"$work/out.log" 2>"$work/err.log") &
nq_pid=$!
for _ in $(seq 1 150); do
  curl -fs -o /dev/null "http://127.0.0.1:$port/livez" && break
  sleep 0.1
done
python3 "$HERE/bench/events/stream_load.py" --port "$port" --pid "$nq_pid" \
  --streams "$STREAMS" --events "$EVENTS" --batch "$BATCH"
