#!/usr/bin/env python3
"""Compares tables of a SQLite file with the same tables in PostgreSQL, row by
row as multisets, independently of nqdb: values are normalised by the
PostgreSQL column types (times to epoch microseconds, booleans, JSON parsed,
bytes as hex, UUIDs in lower case).

  migrate_compare.py SQLITE_FILE PSQL_ARGS TABLE...

PSQL_ARGS is one string of psql connection arguments ("-h … -p … -U … -d …").
Prints "ok" or the first difference; exits 0 or 1.
"""
import datetime
import json
import shlex
import sqlite3
import subprocess
import sys

EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def psql(args, sql):
    out = subprocess.run(["psql"] + shlex.split(args) + ["-At", "-c", sql], check=True, capture_output=True)
    return out.stdout.decode()


def sqlite_time(v):
    if v is None:
        return None
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return int(v) * 1000000
    s = v.decode() if isinstance(v, bytes) else str(v)
    s = s.strip().replace(",", ".")
    if s.endswith("Z"):
        s = s[:-1] + "+00:00"
    date, _, rest = s.replace("T", " ", 1).partition(" ")
    tz = "+00:00"
    for sign in "+-":
        if sign in rest:
            rest, _, off = rest.rpartition(sign)
            tz = sign + off
            break
    hms, _, frac = rest.partition(".")
    frac_ns = int((frac + "000000000")[:9]) if frac else 0
    base = datetime.datetime.fromisoformat(date + " " + hms + tz)
    secs = (base - EPOCH) // datetime.timedelta(seconds=1)
    return secs * 1000000 + (frac_ns + 500) // 1000


def norm(pg_type, v, side):
    if v is None:
        return None
    if pg_type == "boolean":
        if side == "pg":
            return bool(v)
        if isinstance(v, (int, float)):
            return v != 0
        return str(v).strip().lower() in ("1", "t", "true", "yes")
    if pg_type.startswith("timestamp"):
        return int(v) if side == "pg" else sqlite_time(v)
    if pg_type == "jsonb":
        if side == "sqlite":
            v = json.loads(v.decode() if isinstance(v, bytes) else v)
        return json.dumps(v, sort_keys=True)
    if pg_type == "bytea":
        if side == "pg":
            return v
        return (v if isinstance(v, bytes) else str(v).encode()).hex()
    if pg_type == "uuid":
        return (v.decode() if isinstance(v, bytes) else str(v)).lower()
    if pg_type in ("double precision", "real", "numeric"):
        return float(v)
    if pg_type in ("bigint", "integer", "smallint"):
        return int(v)
    return v.decode() if isinstance(v, bytes) else str(v)


def main():
    path, args, tables = sys.argv[1], sys.argv[2], sys.argv[3:]
    src = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    # Two psql runs in all: the column types of every table, then the rows of
    # every table, each row tagged with its table.
    columns = {}
    for line in psql(args, "SELECT table_name, column_name, data_type FROM information_schema.columns WHERE "
                           "table_schema = 'public' ORDER BY table_name, ordinal_position").splitlines():
        if line:
            table, name, typ = line.split("|", 2)
            columns.setdefault(table, []).append((name, typ))
    selects = []
    for table in tables:
        cols = columns.get(table)
        if not cols:
            print("%s: not in the target" % table)
            return 1
        exprs = []
        for name, typ in cols:
            q = '"%s"' % name.replace('"', '""')
            if typ.startswith("timestamp"):
                exprs.append("(extract(epoch from %s) * 1000000)::bigint" % q)
            elif typ == "bytea":
                exprs.append("encode(%s, 'hex')" % q)
            else:
                exprs.append(q)
        selects.append("SELECT '%s', json_build_array(%s)::text FROM \"%s\"" % (table, ", ".join(exprs), table))
    pg_tables = {table: [] for table in tables}
    for line in psql(args, " UNION ALL ".join(selects)).splitlines():
        table, _, row = line.partition("|")
        cols = columns[table]
        pg_tables[table].append(json.dumps([norm(t, v, "pg") for (n, t), v in zip(cols, json.loads(row))],
                                           sort_keys=True))
    for table in tables:
        cols = columns[table]
        pg_rows = pg_tables[table]
        sq_rows = []
        names = ", ".join('"%s"' % n.replace('"', '""') for n, _ in cols)
        for row in src.execute('SELECT %s FROM "%s"' % (names, table)):
            sq_rows.append(json.dumps([norm(t, v, "sqlite") for (n, t), v in zip(cols, row)], sort_keys=True))
        pg_rows.sort()
        sq_rows.sort()
        if pg_rows != sq_rows:
            only_pg = sorted(set(pg_rows) - set(sq_rows))[:1]
            only_sq = sorted(set(sq_rows) - set(pg_rows))[:1]
            print("%s: %d rows in the source, %d in the target; source only: %s; target only: %s" % (
                table, len(sq_rows), len(pg_rows), only_sq, only_pg))
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
