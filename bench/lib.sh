# Steps the benchmark scripts share; sourced by them (`. bench/lib.sh`) from the
# repository's root.

# A free TCP port on loopback.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# Waits for nqdb's /livez at BASE (TRIES tenths of a second, default 300);
# prints LOG and stops the script when it does not answer.
nq_wait_live() {
  local base=$1 log=$2 tries=${3:-300}
  for _ in $(seq 1 "$tries"); do curl -fs -o /dev/null "$base/livez" && return 0; sleep 0.1; done
  echo "nqdb did not start:"; cat "$log"; exit 1
}

# Signs EMAIL in at BASE under the production CSRF rules: the first GET hands
# out the CSRF cookie, the sign-in POST carries it back in the X-CSRF-Token
# header. Cookies go to JAR; sets `csrf`. Prints LOG and stops on failure.
nq_sign_in() {
  local base=$1 jar=$2 email=$3 password=$4 log=$5
  curl -fs -c "$jar" -o /dev/null "$base/api/v1/version"
  csrf=$(awk '$6 ~ /^csrf_token/ {print $7}' "$jar")
  curl -fs -b "$jar" -c "$jar" -H "X-CSRF-Token: $csrf" -H 'Content-Type: application/json' \
    -d "{\"email\":\"$email\",\"password\":\"$password\"}" "$base/api/v1/login/" >/dev/null \
    || { echo "login failed"; cat "$log"; exit 1; }
}

# A scratch directory `work` (prefix NAME under /tmp) with a throwaway
# PostgreSQL server in `pgdir`, both gone when the script exits; exports
# NQ_TEST_PG_DSN.
nq_work_with_pg() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  chmod 755 "$work"  # the server runs as the postgres account
  pgdir="$work/pg"
  trap 'bash scripts/pg-test-server.sh stop "$pgdir" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
  eval "$(bash scripts/pg-test-server.sh start "$pgdir")"
}

# A fresh database on the PostgreSQL server that NQ_TEST_PG_DSN names, for one
# benchmark run: sets `pgdb` (drop it when done), `pg_dsn` (libpq conninfo of
# the new database) and `db_args` (the serve flags that reach it).
nq_pg_bench_db() {
  : "${NQ_TEST_PG_DSN:?postgres needs NQ_TEST_PG_DSN (scripts/pg-test-server.sh)}"
  pgdb="nqbench_$(date +%s)_$$"
  psql "$NQ_TEST_PG_DSN" -qc "CREATE DATABASE $pgdb" >/dev/null
  local host port user
  host=$(sed -n 's/.*host=\([^ ]*\).*/\1/p' <<<"$NQ_TEST_PG_DSN")
  port=$(sed -n 's/.*port=\([^ ]*\).*/\1/p' <<<"$NQ_TEST_PG_DSN")
  user=$(sed -n 's/.*user=\([^ ]*\).*/\1/p' <<<"$NQ_TEST_PG_DSN")
  db_args=(--db-host "$host" --db-port "$port" --db-username "$user" --db-name "$pgdb" --db-sslmode disable)
  pg_dsn="host=$host port=$port user=$user dbname=$pgdb sslmode=disable"
}

# Milliseconds that SQL (one statement) takes on the database `pg_dsn` names.
nq_pg_ms() {
  psql "$pg_dsn" -qAt -c '\timing on' -c "$1" | awk '/^Time:/ {t = $2} END {print t}'
}

# Starts `$NQDB serve` for a graph benchmark and signs its administrator in.
# NAME prefixes the scratch directory `work`; BACKEND is sqlite (a file in
# `work`) or postgres (a fresh database, see nq_pg_bench_db); further
# arguments go to serve. Sets `work`, `db_args`, `nq_pid`, `base`, `jar`,
# `csrf` and, on PostgreSQL, `pgdb` and `pg_dsn`; on exit the server stops and
# the scratch directory and database are removed.
nq_bench_server() {
  local name=$1 backend=$2
  shift 2
  work=$(mktemp -d "/tmp/$name.XXXXXX")
  nq_pid=""
  pgdb=""
  trap nq_bench_server_cleanup EXIT
  db_args=(--sqlite-dsn "$work/nqdb.db")
  [ "$backend" != postgres ] || nq_pg_bench_db
  local port password='Bench-Horse-9'
  port=$(free_port)
  (cd "$work" && exec "$NQDB" serve --host 127.0.0.1 --port "$port" --metrics-port "$(free_port)" "${db_args[@]}" \
     --admin-email ops@example.com --admin-password "$password" \
     --jwt-secret "$(head -c 32 /dev/urandom | base64 -w0)" "$@" >stdout.txt 2>stderr.txt) &
  nq_pid=$!
  base="http://127.0.0.1:$port"
  nq_wait_live "$base" "$work/stderr.txt"
  jar="$work/cookies.txt"
  nq_sign_in "$base" "$jar" ops@example.com "$password" "$work/stderr.txt"
}

nq_bench_server_cleanup() {
  [ -n "$nq_pid" ] && kill -TERM "$nq_pid" 2>/dev/null && wait "$nq_pid" 2>/dev/null || true
  [ -n "${nginx_pid:-}" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [ -n "$pgdb" ] && psql "$NQ_TEST_PG_DSN" -qc "DROP DATABASE IF EXISTS $pgdb" >/dev/null 2>&1 || true
  rm -rf "$work"
}

# Starts nginx serving the files of DIR/www on a free loopback port, as a
# static-file comparator (no access log, keep-alive without a request limit),
# and waits until it accepts connections (stops the script after 5 s).
# Sets `nginx_port` and `nginx_pid`; stop it with `kill -QUIT "$nginx_pid"`.
nq_nginx_start() {
  local dir=$1 nginx
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  nginx_port=$(free_port)
  mkdir -p "$dir/www" "$dir/tmp"
  chmod -R 755 "$dir"
  cat >"$dir/nginx.conf" <<CONF
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/tmp;
  proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp;
  scgi_temp_path $dir/tmp;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $dir/www;
  }
}
CONF
  "$nginx" -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  for _ in $(seq 1 50); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && return 0; sleep 0.1; done
  echo "nginx did not start:"; cat "$dir/error.log"; exit 1
}

# `openssl speed` of the relay's primitives for SECS seconds each: sets
# `x25519` (exchanges/s), `ed_sign` and `ed_verify` (Ed25519, per second) and
# `gcm_bytes` (AES-256-GCM bytes/s over 1 KiB blocks).
nq_openssl_speed() {
  local secs=$1 speed
  speed=$( (openssl speed -seconds "$secs" -mr ecdhx25519 ed25519; openssl speed -seconds "$secs" -mr -bytes 1024 -evp aes-256-gcm) 2>/dev/null | grep '^+F')
  x25519=$(awk -F: '$1=="+F5" {print $4}' <<<"$speed")
  ed_sign=$(awk -F: '$1=="+F6" {print $5}' <<<"$speed")
  ed_verify=$(awk -F: '$1=="+F6" {print $6}' <<<"$speed")
  gcm_bytes=$(awk -F: '$1=="+F" && $3 ~ /AES-256-GCM/ {print $4}' <<<"$speed")
}
