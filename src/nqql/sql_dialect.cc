#include "nqql/sql_dialect.h"

#include "nqql/sqlpath.h"

namespace nq::nqql::plan {
namespace {

using data::sql::Frag;

// Both databases read JSON with -> and ->> (SQLite from 3.38) and cast alike;
// they differ in LIKE's escape character.
class Common : public SqlDialect {
 public:
  std::string JsonText(std::string_view column, const std::vector<std::string>& path) const override {
    // The planner checked every segment; quoting a checked path cannot fail.
    return JsonTextPath(column, path).value();
  }
  std::string JsonAsText(std::string_view column) const override { return AsText(column); }
  std::string AsNumber(std::string_view expr) const override { return "CAST(" + std::string(expr) + " AS NUMERIC)"; }
  std::string AsText(std::string_view expr) const override { return "CAST(" + std::string(expr) + " AS TEXT)"; }
};

class SQLite final : public Common {
 public:
  // SQLite's LIKE has no escape character unless one is named.
  Frag Like(const std::string& lhs, bool negate, std::string pattern) const override {
    Frag f;
    f.Raw(lhs).Raw(negate ? " NOT LIKE " : " LIKE ").Arg(std::move(pattern)).Raw(" ESCAPE ").Arg(std::string("\\"));
    return f;
  }
};

class PostgreSQL final : public Common {
 public:
  // PostgreSQL's LIKE escapes with the backslash by default.
  Frag Like(const std::string& lhs, bool negate, std::string pattern) const override {
    Frag f;
    f.Raw(lhs).Raw(negate ? " NOT LIKE " : " LIKE ").Arg(std::move(pattern));
    return f;
  }
};

}  // namespace

const SqlDialect& DialectOf(data::sql::Dialect d) {
  static const SQLite sqlite;
  static const PostgreSQL postgres;
  return d == data::sql::Dialect::SQLite ? static_cast<const SqlDialect&>(sqlite) : postgres;
}

}  // namespace nq::nqql::plan
