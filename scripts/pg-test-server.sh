#!/usr/bin/env bash
# Starts a throwaway PostgreSQL 15 server on a free loopback port and prints the
# variables that point the tests at it:  eval "$(scripts/pg-test-server.sh start DIR)"
# Stop it with: scripts/pg-test-server.sh stop DIR
# Durability is off and the write-ahead log kept small: the tests make and drop
# thousands of schemas, and the log would otherwise hold a gigabyte of them.
set -euo pipefail
cmd=${1:?start|stop}
dir=${2:?data directory}
PGBIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -x "$PGBIN/initdb" ] || { echo "PostgreSQL server binaries not found" >&2; exit 1; }

# PostgreSQL refuses to run as root: use the unprivileged account of the package.
run_pg() {
  if [ "$(id -u)" = "0" ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    if [ "$(id -u)" = "0" ]; then chown postgres:postgres "$dir"; chmod 700 "$dir"; fi
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    run_pg "$PGBIN/initdb" -D "$dir/data" -U nqtest --auth=trust -E UTF8 --no-locale >"$dir/initdb.log" 2>&1
    run_pg "$PGBIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=400 -c max_locks_per_transaction=512 -c max_wal_size=256MB -c min_wal_size=64MB" \
      start >/dev/null
    echo "export NQ_TEST_PG_DSN='host=127.0.0.1 port=$port user=nqtest dbname=postgres sslmode=disable'"
    echo "export NQ_TEST_PG_PORT=$port"
    ;;
  stop)
    run_pg "$PGBIN/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$dir"
    ;;
esac
