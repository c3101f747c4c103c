#include "data/migrate/migrate.h"

#include "data/driver/casefold.h"
#include "data/migrate/live_schema.h"
#include "data/sql/builder.h"

#include <fmt/format.h>

namespace nq::data::migrate {

namespace {

using driver::Dialect;
using sql::Quote;

std::string StringLiteral(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') out += '\'';
    out += ch;
  }
  return out + "'";
}

// The static default of a column as an SQL literal.
std::string Literal(const ColumnDesc& c) {
  const Value& v = c.default_value;
  if (auto* s = std::get_if<std::string>(&v)) return StringLiteral(*s);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* x = std::get_if<double>(&v)) return fmt::format("{}", *x);
  if (auto* u = std::get_if<Uuid>(&v)) return StringLiteral(u->String());
  return "NULL";
}

bool NumericCast(std::string_view cast) {
  for (const char* t : {"integer", "bigint", "smallint", "numeric", "real", "double precision"}) {
    if (cast == t) return true;
  }
  return false;
}

// A default as PostgreSQL reports it ("'white'::character varying",
// "'-1'::bigint", "0.8", "false"), reduced to the literal form Literal writes.
std::string ReportedDefault(std::string_view s) {
  if (!s.empty() && s.front() == '\'') {
    std::string lit;
    size_t i = 1;
    for (; i < s.size(); ++i) {
      if (s[i] == '\'') {
        if (i + 1 < s.size() && s[i + 1] == '\'') {
          lit += '\'';
          ++i;
          continue;
        }
        break;
      }
      lit += s[i];
    }
    std::string_view rest = i + 1 <= s.size() ? s.substr(i + 1) : std::string_view{};
    if (rest.substr(0, 2) == "::" && NumericCast(rest.substr(2))) return lit;
    return StringLiteral(lit);
  }
  std::string out(s);
  if (auto p = out.find("::"); p != std::string::npos) out.resize(p);
  while (out.size() >= 2 && out.front() == '(' && out.back() == ')') out = out.substr(1, out.size() - 2);
  return out;
}

const char* OnDeleteText(OnDelete o) {
  switch (o) {
    case OnDelete::SetNull: return "SET NULL";
    case OnDelete::NoAction: return "NO ACTION";
    case OnDelete::Cascade: return "CASCADE";
  }
  return "NO ACTION";
}

// A column definition. In CREATE TABLE it is the registry's column; added to
// an existing SQLite table it loses what SQLite refuses there (see the header).
std::string ColumnDef(Dialect d, const ColumnDesc& c, bool in_create) {
  std::string s = Quote(c.name) + " " + ColumnType(d, c);
  bool sqlite_add = !in_create && d == Dialect::SQLite;
  if (!c.nullable && !(sqlite_add && !c.has_default)) s += " NOT NULL";
  if (c.has_default) s += " DEFAULT " + Literal(c);
  if (c.unique && !sqlite_add) s += " UNIQUE";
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

std::string UniqueKeyName(const TableDesc& t, const ColumnDesc& c) { return t.name + "_" + c.name + "_key"; }

std::string AlterColumn(const TableDesc& t, const ColumnDesc& c) {
  return "ALTER TABLE " + Quote(t.name) + " ALTER COLUMN " + Quote(c.name);
}

// The body of PostgreSQL's nq_fold: a translate over the folding table, which
// depends on no locale or collation of the database (its lower() would).
const std::string& FoldFunctionBody() {
  static const std::string body = [] {
    std::string from, to;
    for (const auto& [a, b] : driver::FoldPairs()) {
      driver::AppendUtf8(from, a);
      driver::AppendUtf8(to, b);
    }
    return "SELECT translate($1, " + StringLiteral(from) + ", " + StringLiteral(to) + ")";
  }();
  return body;
}

std::string FoldFunctionStatement() {
  return std::string("CREATE OR REPLACE FUNCTION ") + driver::kFoldFunction +
         "(text) RETURNS text LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $nqfold$" + FoldFunctionBody() +
         "$nqfold$";
}

struct Planner {
  Dialect d;
  const LiveSchema& live;
  std::vector<std::string> out;
  std::vector<std::string> late;  // PostgreSQL foreign keys, once every table exists

  void CreateTable(const TableDesc& t) {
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
    out.push_back(s + ")");
    for (const auto& ix : t.indexes) out.push_back(IndexStmt(t, ix));
  }

  void AddColumn(const TableDesc& t, const ColumnDesc& c) {
    std::string s = "ALTER TABLE " + Quote(t.name) + " ADD COLUMN " + ColumnDef(d, c, false);
    if (d == Dialect::SQLite) {
      for (const auto& fk : t.foreign_keys) {
        if (fk.column != c.name) continue;
        s += " CONSTRAINT " + Quote(fk.symbol) + " REFERENCES " + Quote(fk.ref_table) + " (" + Quote(fk.ref_column) +
             ") ON DELETE " + OnDeleteText(fk.on_delete);
      }
    }
    out.push_back(std::move(s));
    if (c.unique && d == Dialect::SQLite) {
      out.push_back("CREATE UNIQUE INDEX " + Quote(UniqueKeyName(t, c)) + " ON " + Quote(t.name) + " (" +
                    Quote(c.name) + ")");
    }
  }

  // PostgreSQL only: type, default and nullability of a column that exists.
  void AlignColumn(const TableDesc& t, const ColumnDesc& c, const LiveColumn& lc) {
    std::string type = ColumnType(d, c);
    if (lc.type != type) {
      out.push_back(AlterColumn(t, c) + " TYPE " + type + " USING " + Quote(c.name) + "::" + type);
    }
    if (c.has_default) {
      std::string want = Literal(c);
      if (!lc.default_text || ReportedDefault(*lc.default_text) != want) {
        out.push_back(AlterColumn(t, c) + " SET DEFAULT " + want);
      }
    } else if (lc.default_text) {
      out.push_back(AlterColumn(t, c) + " DROP DEFAULT");
    }
    if (!c.nullable && lc.nullable) {
      if (c.has_default) {
        out.push_back("UPDATE " + Quote(t.name) + " SET " + Quote(c.name) + " = " + Literal(c) + " WHERE " +
                      Quote(c.name) + " IS NULL");
      }
      out.push_back(AlterColumn(t, c) + " SET NOT NULL");
    } else if (c.nullable && !lc.nullable) {
      out.push_back(AlterColumn(t, c) + " DROP NOT NULL");
    }
  }

  void AddUniqueKey(const TableDesc& t, const ColumnDesc& c) {
    std::string name = UniqueKeyName(t, c);
    if (live.indexes.count(name)) return;  // a key of that name covers something else: leave it
    if (d == Dialect::SQLite) {
      out.push_back("CREATE UNIQUE INDEX " + Quote(name) + " ON " + Quote(t.name) + " (" + Quote(c.name) + ")");
    } else {
      out.push_back("ALTER TABLE " + Quote(t.name) + " ADD CONSTRAINT " + Quote(name) + " UNIQUE (" +
                    Quote(c.name) + ")");
    }
  }

  void ExtendTable(const TableDesc& t, const LiveTable& lt) {
    for (const auto& c : t.columns) {
      auto it = lt.columns.find(c.name);
      if (it == lt.columns.end()) {
        AddColumn(t, c);
        continue;
      }
      if (d == Dialect::Postgres) AlignColumn(t, c, it->second);
      if (c.unique && !lt.unique_columns.count(c.name)) AddUniqueKey(t, c);
    }
    for (const auto& ix : t.indexes) {
      if (!live.indexes.count(ix.name)) out.push_back(IndexStmt(t, ix));
    }
    // SQLite cannot add a foreign key to a column that exists; AddColumn
    // carries the key of a new column.
    if (d == Dialect::Postgres) {
      for (const auto& fk : t.foreign_keys) {
        if (!live.foreign_keys.count(fk.symbol)) late.push_back("ALTER TABLE " + Quote(t.name) + " ADD " + FkClause(fk));
      }
    }
  }
};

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
  auto live = ReadLiveSchema(ctx, conn);
  if (!live.ok()) return live.error();
  Planner p{conn.dialect(), *live, {}, {}};
  for (const auto& t : tables) {
    auto it = live->tables.find(t.name);
    if (it == live->tables.end()) {
      p.CreateTable(t);
    } else {
      p.ExtendTable(t, it->second);
    }
  }
  if (conn.dialect() == Dialect::Postgres && live->fold_function != FoldFunctionBody()) {
    p.out.push_back(FoldFunctionStatement());
  }
  p.out.insert(p.out.end(), p.late.begin(), p.late.end());
  return std::move(p.out);
}

Error Create(const Context& ctx, const Schema& s, const std::vector<TableDesc>& tables, Options) {
  if (!s.driver()) return NewError("ent/migrate: no database driver");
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
  if (!drv_) return NewError("ent/migrate: no database driver");
  auto plan = Plan(ctx, *drv_, Tables());
  if (!plan.ok()) return plan.error();
  for (const auto& s : *plan) out += s + ";\n";
  return Error();
}

}  // namespace nq::data::migrate
