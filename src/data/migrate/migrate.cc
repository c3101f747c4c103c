#include "data/migrate/migrate.h"

#include "data/sql/builder.h"

#include <map>
#include <set>

namespace nq::data::migrate {

namespace {

using driver::Dialect;
using sql::Quote;

struct LiveColumn {
  bool nullable = true;
  std::optional<std::string> default_text;
};

struct Live {
  std::set<std::string> tables;
  std::map<std::string, std::map<std::string, LiveColumn>> columns;  // table -> column
  std::set<std::string> indexes;
  std::set<std::string> fk_names;                                   // PostgreSQL
  std::map<std::string, std::set<std::string>> fk_columns;          // SQLite: table -> from column
};

std::string CellText(const driver::Cell& c) {
  if (auto* s = std::get_if<std::string>(&c)) return *s;
  if (auto* i = std::get_if<int64_t>(&c)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(&c)) return *b ? "true" : "false";
  return "";
}

Result<Live> ReadLive(const Context& ctx, driver::Conn& conn) {
  Live live;
  if (conn.dialect() == Dialect::SQLite) {
    auto ts = conn.Query(ctx, "SELECT name FROM sqlite_master WHERE type = 'table'", {});
    if (!ts.ok()) return ts.error();
    for (const auto& r : ts->rows) live.tables.insert(CellText(r[0]));
    for (const auto& t : live.tables) {
      auto cs = conn.Query(ctx, "SELECT name, \"notnull\", dflt_value FROM pragma_table_info(?)", {t});
      if (!cs.ok()) return cs.error();
      for (const auto& r : cs->rows) {
        LiveColumn lc;
        lc.nullable = CellText(r[1]) == "0";
        if (!std::holds_alternative<std::monostate>(r[2])) lc.default_text = CellText(r[2]);
        live.columns[t][CellText(r[0])] = lc;
      }
      auto fks = conn.Query(ctx, "SELECT \"from\" FROM pragma_foreign_key_list(?)", {t});
      if (!fks.ok()) return fks.error();
      for (const auto& r : fks->rows) live.fk_columns[t].insert(CellText(r[0]));
    }
    auto is = conn.Query(ctx, "SELECT name FROM sqlite_master WHERE type = 'index'", {});
    if (!is.ok()) return is.error();
    for (const auto& r : is->rows) live.indexes.insert(CellText(r[0]));
    return live;
  }
  auto ts = conn.Query(ctx,
                       "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() "
                       "AND table_type = 'BASE TABLE'",
                       {});
  if (!ts.ok()) return ts.error();
  for (const auto& r : ts->rows) live.tables.insert(CellText(r[0]));
  auto cs = conn.Query(ctx,
                       "SELECT table_name, column_name, is_nullable, column_default FROM information_schema.columns "
                       "WHERE table_schema = current_schema()",
                       {});
  if (!cs.ok()) return cs.error();
  for (const auto& r : cs->rows) {
    LiveColumn lc;
    lc.nullable = CellText(r[2]) == "YES";
    if (!std::holds_alternative<std::monostate>(r[3])) lc.default_text = CellText(r[3]);
    live.columns[CellText(r[0])][CellText(r[1])] = lc;
  }
  auto is = conn.Query(ctx, "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema()", {});
  if (!is.ok()) return is.error();
  for (const auto& r : is->rows) live.indexes.insert(CellText(r[0]));
  auto fs = conn.Query(ctx,
                       "SELECT constraint_name FROM information_schema.table_constraints WHERE table_schema = "
                       "current_schema() AND constraint_type = 'FOREIGN KEY'",
                       {});
  if (!fs.ok()) return fs.error();
  for (const auto& r : fs->rows) live.fk_names.insert(CellText(r[0]));
  return live;
}

std::string Literal(const ColumnDesc& c, Dialect d) {
  const Value& v = c.default_value;
  if (auto* s = std::get_if<std::string>(&v)) {
    std::string out = "'";
    for (char ch : *s) {
      if (ch == '\'') out += '\'';
      out += ch;
    }
    return out + "'";
  }
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* x = std::get_if<double>(&v)) {
    std::string s = fmt::format("{}", *x);
    return s;
  }
  if (auto* u = std::get_if<Uuid>(&v)) return "'" + u->String() + "'";
  (void)d;
  return "NULL";
}

// The default as the database reports it, without a type cast.
std::string NormalizeDefault(std::string s) {
  auto p = s.find("::");
  if (p != std::string::npos) s = s.substr(0, p);
  if (s.size() >= 2 && s.front() == '(' && s.back() == ')') s = s.substr(1, s.size() - 2);
  return s;
}

const char* OnDeleteText(OnDelete o) {
  switch (o) {
    case OnDelete::SetNull: return "SET NULL";
    case OnDelete::NoAction: return "NO ACTION";
    case OnDelete::Cascade: return "CASCADE";
  }
  return "NO ACTION";
}

std::string ColumnDef(Dialect d, const ColumnDesc& c, bool in_create) {
  std::string s = Quote(c.name) + " " + ColumnType(d, c);
  if (!c.nullable) s += " NOT NULL";
  if (c.has_default) s += " DEFAULT " + Literal(c, d);
  if (c.unique && (in_create || d == Dialect::Postgres)) s += " UNIQUE";
  return s;
}

std::string FkClause(const ForeignKeyDesc& fk) {
  return "CONSTRAINT " + Quote(fk.symbol) + " FOREIGN KEY (" + Quote(fk.column) + ") REFERENCES " +
         Quote(fk.ref_table) + " (" + Quote(fk.ref_column) + ") ON DELETE " + OnDeleteText(fk.on_delete);
}

std::string IndexStmt(const TableDesc& t, const IndexDesc& ix) {
  std::string s = std::string(ix.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + Quote(ix.name) + " ON " +
                  Quote(t.name) + " (";
  for (size_t i = 0; i < ix.columns.size(); ++i) {
    if (i) s += ", ";
    s += Quote(ix.columns[i]);
  }
  return s + ")";
}

}  // namespace

std::string ColumnType(Dialect d, const ColumnDesc& c) {
  bool pg = d == Dialect::Postgres;
  switch (c.kind) {
    case Kind::Uuid: return "uuid";
    case Kind::String: return pg ? "character varying" : "text";
    case Kind::Text: return "text";
    case Kind::Enum: return pg ? "character varying" : "text";
    case Kind::Int:
    case Kind::Int64:
    case Kind::Uint32: return pg ? "bigint" : "integer";
    case Kind::Float64: return pg ? "double precision" : "real";
    case Kind::Bool: return pg ? "boolean" : "bool";
    case Kind::Time: return pg ? "timestamp with time zone" : "datetime";
    // Text in SQLite: a "json" column would take numeric affinity and turn
    // a stored number into an integer.
    case Kind::Json: return pg ? "jsonb" : "text";
    case Kind::Bytes: return pg ? "bytea" : "blob";
  }
  return "text";
}

Result<std::vector<std::string>> Plan(const Context& ctx, driver::Conn& conn, const std::vector<TableDesc>& tables) {
  auto live = ReadLive(ctx, conn);
  if (!live.ok()) return live.error();
  Dialect d = conn.dialect();
  std::vector<std::string> out;
  std::vector<std::string> late;  // PostgreSQL foreign keys, after every table exists
  for (const auto& t : tables) {
    if (!live->tables.count(t.name)) {
      std::string s = "CREATE TABLE " + Quote(t.name) + " (";
      for (size_t i = 0; i < t.columns.size(); ++i) {
        if (i) s += ", ";
        s += ColumnDef(d, t.columns[i], true);
      }
      s += ", PRIMARY KEY (";
      for (size_t i = 0; i < t.primary_key.size(); ++i) {
        if (i) s += ", ";
        s += Quote(t.primary_key[i]);
      }
      s += ")";
      for (const auto& fk : t.foreign_keys) {
        if (d == Dialect::SQLite) {
          s += ", " + FkClause(fk);
        } else {
          late.push_back("ALTER TABLE " + Quote(t.name) + " ADD " + FkClause(fk));
        }
      }
      s += ")";
      out.push_back(std::move(s));
      for (const auto& ix : t.indexes) out.push_back(IndexStmt(t, ix));
      continue;
    }
    const auto& cols = live->columns[t.name];
    for (const auto& c : t.columns) {
      auto it = cols.find(c.name);
      if (it == cols.end()) {
        std::string s = "ALTER TABLE " + Quote(t.name) + " ADD COLUMN " + ColumnDef(d, c, false);
        if (d == Dialect::SQLite) {
          for (const auto& fk : t.foreign_keys) {
            if (fk.column == c.name) {
              s += " CONSTRAINT " + Quote(fk.symbol) + " REFERENCES " + Quote(fk.ref_table) + " (" +
                   Quote(fk.ref_column) + ") ON DELETE " + OnDeleteText(fk.on_delete);
            }
          }
        }
        out.push_back(std::move(s));
        if (c.unique && d == Dialect::SQLite) {
          out.push_back("CREATE UNIQUE INDEX " + Quote(t.name + "_" + c.name + "_key") + " ON " + Quote(t.name) +
                        " (" + Quote(c.name) + ")");
        }
        continue;
      }
      if (d != Dialect::Postgres) continue;  // SQLite cannot alter a column
      const LiveColumn& lc = it->second;
      if (lc.nullable != c.nullable) {
        out.push_back("ALTER TABLE " + Quote(t.name) + " ALTER COLUMN " + Quote(c.name) +
                      (c.nullable ? " DROP NOT NULL" : " SET NOT NULL"));
      }
      if (c.has_default) {
        std::string want = Literal(c, d);
        if (!lc.default_text || NormalizeDefault(*lc.default_text) != want) {
          out.push_back("ALTER TABLE " + Quote(t.name) + " ALTER COLUMN " + Quote(c.name) + " SET DEFAULT " + want);
        }
      }
    }
    for (const auto& ix : t.indexes) {
      if (!live->indexes.count(ix.name)) out.push_back(IndexStmt(t, ix));
    }
    if (d == Dialect::Postgres) {
      for (const auto& fk : t.foreign_keys) {
        if (!live->fk_names.count(fk.symbol)) late.push_back("ALTER TABLE " + Quote(t.name) + " ADD " + FkClause(fk));
      }
    }
  }
  out.insert(out.end(), late.begin(), late.end());
  return out;
}

Error Create(const Context& ctx, const Schema& s, const std::vector<TableDesc>& tables, Options) {
  if (!s.driver()) return NewError("ent/migrate: no driver");
  auto tx = s.driver()->BeginTx(ctx);
  if (!tx.ok()) return tx.error();
  auto plan = Plan(ctx, **tx, tables);
  if (!plan.ok()) {
    (*tx)->Rollback();
    return plan.error();
  }
  for (const auto& stmt : *plan) {
    auto r = (*tx)->Exec(ctx, stmt, {});
    if (!r.ok()) {
      (*tx)->Rollback();
      return r.error();
    }
  }
  return (*tx)->Commit();
}

Error Schema::Create(const Context& ctx, Options opts) const { return migrate::Create(ctx, *this, Tables(), opts); }

Error Schema::WriteTo(const Context& ctx, std::string& out, Options) const {
  auto plan = Plan(ctx, *drv_, Tables());
  if (!plan.ok()) return plan.error();
  for (const auto& s : *plan) out += s + ";\n";
  return Error();
}

}  // namespace nq::data::migrate
