#include "data/sql/dialect.h"

namespace nq::data::sql {
namespace {

// SQLite's LIKE folds ASCII case, so the literal tests compare bytes with
// INSTR and SUBSTR.
class SQLite final : public SqlDialect {
 public:
  Frag Contains(std::string_view expr, const std::string& v) const override {
    Frag f;
    f.Raw("INSTR(").Raw(expr).Raw(", ").Arg(v).Raw(") > 0");
    return f;
  }
  Frag HasPrefix(std::string_view expr, const std::string& v) const override {
    Frag f;
    f.Raw("SUBSTR(").Raw(expr).Raw(", 1, LENGTH(").Arg(v).Raw(")) = ").Arg(v);
    return f;
  }
  Frag HasSuffix(std::string_view expr, const std::string& v) const override {
    // SUBSTR from -LENGTH('') would start at 0 and take nothing, so the empty
    // suffix is tested on its own.
    Frag f;
    f.Raw("(").Arg(v).Raw(" = '' OR (LENGTH(").Raw(expr).Raw(") >= LENGTH(").Arg(v).Raw(") AND SUBSTR(")
        .Raw(expr).Raw(", -LENGTH(").Arg(v).Raw(")) = ").Arg(v).Raw("))");
    return f;
  }
};

// PostgreSQL's LIKE compares case-sensitively; the value is escaped so it
// matches only itself.
class PostgreSQL final : public SqlDialect {
 public:
  Frag Contains(std::string_view expr, const std::string& v) const override {
    return Like(expr, false, "%" + EscapeLike(v) + "%");
  }
  Frag HasPrefix(std::string_view expr, const std::string& v) const override {
    return Like(expr, false, EscapeLike(v) + "%");
  }
  Frag HasSuffix(std::string_view expr, const std::string& v) const override {
    return Like(expr, false, "%" + EscapeLike(v));
  }
};

}  // namespace

Frag SqlDialect::Like(std::string_view expr, bool negate, std::string pattern) const {
  Frag f;
  f.Raw(expr).Raw(negate ? " NOT LIKE " : " LIKE ").Arg(std::move(pattern)).Raw(" ESCAPE '\\'");
  return f;
}

const SqlDialect& DialectOf(Dialect d) {
  static const SQLite sqlite;
  static const PostgreSQL postgres;
  return d == Dialect::SQLite ? static_cast<const SqlDialect&>(sqlite) : postgres;
}

}  // namespace nq::data::sql
