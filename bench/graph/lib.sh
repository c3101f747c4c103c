# Steps the graph benchmark scripts share, after nq_bench_server (sourced from
# the repository's root): sets `db` (the SQLite file or the PostgreSQL
# conninfo that graph_bench takes), `sql` (one statement on it, unaligned
# output), `cookie` (every cookie a browser would send on a GET: session and
# CSRF) and the administrator's `tenant` and `actor`.
nq_graph_session() {
  db="$work/nqdb.db"
  sql() { sqlite3 "$db" "$1"; }
  if [ "$BACKEND" = postgres ]; then
    db=$pg_dsn
    sql() { psql "$pg_dsn" -qAt -c "$1"; }
  fi
  cookie=$(awk '!/^# / && NF == 7 && $3 == "/" {printf "%s%s=%s", sep, $6, $7; sep = "; "}' "$jar")
  read -r tenant actor < <(sql "SELECT user_tenant || ' ' || id FROM users WHERE email = 'ops@example.com'")
}
