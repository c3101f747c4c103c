// What the query language's SQL writes differently on SQLite and PostgreSQL,
// one class per database (sql_dialect.cc).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "data/sql/builder.h"

namespace nq::nqql::plan {

class SqlDialect {
 public:
  virtual ~SqlDialect() = default;
  // `lhs [NOT] LIKE pattern`, the backslash escaping the pattern.
  virtual data::sql::Frag Like(const std::string& lhs, bool negate, std::string pattern) const = 0;
  // The text at a checked JSON path below a column; SQL null where missing.
  virtual std::string JsonText(std::string_view column, const std::vector<std::string>& path) const = 0;
  // A JSON column's whole text.
  virtual std::string JsonAsText(std::string_view column) const = 0;
  // An expression, or a bound argument's placeholder, read as a number.
  virtual std::string AsNumber(std::string_view expr) const = 0;
  virtual std::string AsText(std::string_view expr) const = 0;
};

const SqlDialect& DialectOf(data::sql::Dialect d);

}  // namespace nq::nqql::plan
