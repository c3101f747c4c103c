/*
 * Queries the catalogs of the connected database and gathers the answers into one LiveSchema,
 * which the migration's planner compares with the table registry. ReadLiveSchema picks the reader
 * by dialect. Both readers enter the table names first and then attach columns, keys and indexes
 * to those entries; the first query that fails ends the read with its error, so a partial schema
 * is not returned. Column order, index statements, foreign-key details and object texts are filled
 * for SQLite alone, constraint names and the fold function for PostgreSQL alone.
 */
#include "data/migrate/live_schema.h"

#include "data/driver/casefold.h"

namespace nq::data::migrate {

namespace {

// NULL and any kind of cell not tested here come out as an empty string, so callers ask Null first
// where the two must differ.
std::string Text(const driver::Cell& c) {
  if (auto* s = std::get_if<std::string>(&c)) return *s;
  if (auto* i = std::get_if<int64_t>(&c)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(&c)) return *b ? "true" : "false";
  return "";
}

bool Null(const driver::Cell& c) { return std::holds_alternative<std::monostate>(c); }

Result<driver::ResultSet> Rows(const Context& ctx, driver::Conn& conn, const std::string& q,
                               const driver::Args& args = {}) {
  return conn.Query(ctx, q, args);
}

Result<LiveSchema> ReadSQLite(const Context& ctx, driver::Conn& conn) {
  LiveSchema live;
  // The escape makes the underscore literal. Unescaped, it matches any character, and a table
  // called "sqlite2data" would be left out.
  auto ts = Rows(ctx, conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  if (!ts.ok()) return ts.error();
  for (const auto& r : ts->rows) live.tables[Text(r[0])];
  for (auto& [name, table] : live.tables) {
    auto cs = Rows(ctx, conn, "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?)", {name});
    if (!cs.ok()) return cs.error();
    for (const auto& r : cs->rows) {
      LiveColumn c;
      c.type = Text(r[1]);
      // The flag arrives as an integer, so 0 becomes "0" and means that NULL is allowed.
      c.nullable = Text(r[2]) == "0";
      // Unset means no default at all; DEFAULT '' is reported as two quote characters, and
      // NeedsRebuild tells the two apart.
      if (!Null(r[3])) c.default_text = Text(r[3]);
      // The map sorts columns by name, so their order is kept apart for Rebuild, which appends
      // unregistered columns in it.
      table.column_order.push_back(Text(r[0]));
      table.columns[Text(r[0])] = std::move(c);
    }
    auto fks = Rows(ctx, conn, "SELECT \"from\", \"table\", on_delete FROM pragma_foreign_key_list(?)", {name});
    if (!fks.ok()) return fks.error();
    for (const auto& r : fks->rows) {
      table.fk_columns.insert(Text(r[0]));
      table.fks[Text(r[0])] = LiveFk{Text(r[1]), Text(r[2])};
    }
    // Indexes that SQLite makes itself for UNIQUE and PRIMARY KEY have no statement and are
    // skipped: Rebuild runs these texts again, and the new table brings its own automatic ones.
    auto sqls = Rows(ctx, conn, "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT NULL",
                     {name});
    if (!sqls.ok()) return sqls.error();
    for (const auto& r : sqls->rows) table.index_sql[Text(r[0])] = Text(r[1]);
    // The column name counts only when the index has exactly one column: UNIQUE (a) gives 1 and a,
    // UNIQUE (a, b) gives 2 and is passed over. Partial indexes are excluded because they bind
    // only some rows.
    auto ix = Rows(ctx, conn,
                   "SELECT l.name, (SELECT COUNT(*) FROM pragma_index_info(l.name)), "
                   "(SELECT i.name FROM pragma_index_info(l.name) i) "
                   "FROM pragma_index_list(?) l WHERE l.\"unique\" = 1 AND l.partial = 0",
                   {name});
    if (!ix.ok()) return ix.error();
    for (const auto& r : ix->rows) {
      if (Text(r[1]) == "1" && !Null(r[2])) table.unique_columns.insert(Text(r[2]));
    }
  }
  auto is = Rows(ctx, conn, "SELECT name FROM sqlite_master WHERE type = 'index'");
  if (!is.ok()) return is.error();
  for (const auto& r : is->rows) live.indexes.insert(Text(r[0]));
  auto os = Rows(ctx, conn, "SELECT name, sql FROM sqlite_master WHERE type IN ('table', 'trigger') AND sql IS NOT NULL");
  if (!os.ok()) return os.error();
  for (const auto& r : os->rows) live.object_sql[Text(r[0])] = Text(r[1]);
  return live;
}

Result<LiveSchema> ReadPostgres(const Context& ctx, driver::Conn& conn) {
  LiveSchema live;
  auto ts = Rows(ctx, conn,
                 "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() "
                 "AND table_type = 'BASE TABLE'");
  if (!ts.ok()) return ts.error();
  for (const auto& r : ts->rows) live.tables[Text(r[0])];
  auto cs = Rows(ctx, conn,
                 "SELECT table_name, column_name, data_type, is_nullable, column_default "
                 "FROM information_schema.columns WHERE table_schema = current_schema()");
  if (!cs.ok()) return cs.error();
  for (const auto& r : cs->rows) {
    auto t = live.tables.find(Text(r[0]));
    if (t == live.tables.end()) continue;  // a view
    LiveColumn c;
    // This type carries no length: varchar(255) reads "character varying", equal to what
    // ColumnType writes.
    c.type = Text(r[2]);
    c.nullable = Text(r[3]) == "YES";
    if (!Null(r[4])) c.default_text = Text(r[4]);
    t->second.columns[Text(r[1])] = std::move(c);
  }
  auto is = Rows(ctx, conn, "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema()");
  if (!is.ok()) return is.error();
  for (const auto& r : is->rows) live.indexes.insert(Text(r[0]));
  // conkey is an array counted from 1, so this is the key's first column; further columns of a
  // composite key are not recorded.
  auto fs = Rows(ctx, conn,
                 "SELECT c.relname, k.conname, a.attname FROM pg_constraint k "
                 "JOIN pg_class c ON c.oid = k.conrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
                 "JOIN pg_attribute a ON a.attrelid = k.conrelid AND a.attnum = k.conkey[1] "
                 "WHERE k.contype = 'f' AND n.nspname = current_schema()");
  if (!fs.ok()) return fs.error();
  for (const auto& r : fs->rows) {
    live.foreign_keys.insert(Text(r[1]));
    auto t = live.tables.find(Text(r[0]));
    if (t != live.tables.end()) t->second.fk_columns.insert(Text(r[2]));
  }
  // Unlike conkey, indkey counts from 0. Included columns are not key columns, so UNIQUE (a)
  // INCLUDE (b) still covers a alone.
  auto us = Rows(ctx, conn,
                 "SELECT c.relname, a.attname FROM pg_index i "
                 "JOIN pg_class c ON c.oid = i.indrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
                 "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = i.indkey[0] "
                 "WHERE i.indisunique AND i.indnkeyatts = 1 AND i.indexprs IS NULL AND i.indpred IS NULL "
                 "AND n.nspname = current_schema()");
  if (!us.ok()) return us.error();
  for (const auto& r : us->rows) {
    auto t = live.tables.find(Text(r[0]));
    if (t != live.tables.end()) t->second.unique_columns.insert(Text(r[1]));
  }
  auto fn = Rows(ctx, conn,
                 "SELECT p.prosrc FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
                 "WHERE p.proname = $1 AND n.nspname = current_schema()",
                 {std::string(driver::kFoldFunction)});
  if (!fn.ok()) return fn.error();
  // Without the function this stays unset, which MakePlan finds unequal to the wanted body and so
  // creates it.
  if (!fn->rows.empty()) live.fold_function = Text(fn->rows[0][0]);
  return live;
}

}  // namespace

Result<LiveSchema> ReadLiveSchema(const Context& ctx, driver::Conn& conn) {
  if (conn.dialect() == driver::Dialect::SQLite) return ReadSQLite(ctx, conn);
  return ReadPostgres(ctx, conn);
}

}  // namespace nq::data::migrate
