// What SQL text the two databases write differently, one class per database.
// The data layer's predicates, the query language's plans and the services
// that write a condition by hand all take it from here.
#pragma once

#include "data/sql/builder.h"

#include <string>
#include <string_view>

namespace nq::data::sql {

class SqlDialect {
 public:
  virtual ~SqlDialect() = default;

  // `expr [NOT] LIKE pattern ESCAPE '\'`: the backslash escapes the pattern's
  // '%', '_' and itself on both databases (EscapeLike). Case follows the
  // database: SQLite's LIKE folds ASCII case, PostgreSQL's does not.
  Frag Like(std::string_view expr, bool negate, std::string pattern) const;

  // Case-sensitive, literal tests of a text expression: `v` is never read as
  // a pattern.
  virtual Frag Contains(std::string_view expr, const std::string& v) const = 0;
  virtual Frag HasPrefix(std::string_view expr, const std::string& v) const = 0;
  virtual Frag HasSuffix(std::string_view expr, const std::string& v) const = 0;

  // An expression, or a bound argument's placeholder, read as a number or as
  // text; a JSON column's whole text.
  std::string AsNumber(std::string_view expr) const { return "CAST(" + std::string(expr) + " AS NUMERIC)"; }
  std::string AsText(std::string_view expr) const { return "CAST(" + std::string(expr) + " AS TEXT)"; }
  std::string JsonAsText(std::string_view column) const { return AsText(column); }
};

const SqlDialect& DialectOf(Dialect d);

}  // namespace nq::data::sql
