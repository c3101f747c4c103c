// A small SQL statement builder for the two dialects. Identifiers are quoted;
// every value is a bound argument ("?" while building, "$n" for PostgreSQL in
// the final text). Identifiers come only from the entity declarations.
#pragma once

#include "core/error.h"
#include "data/driver/driver.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nq::data::sql {

using driver::Args;
using driver::Cell;
using driver::Dialect;

// A piece of SQL with its arguments, in text order.
struct Frag {
  std::string text;
  Args args;

  Frag& Append(const Frag& o) {
    text += o.text;
    args.insert(args.end(), o.args.begin(), o.args.end());
    return *this;
  }
  Frag& Raw(std::string_view s) {
    text += s;
    return *this;
  }
  Frag& Arg(Cell c) {
    text += '?';
    args.push_back(std::move(c));
    return *this;
  }
  bool empty() const { return text.empty(); }
};

std::string Quote(std::string_view ident);  // "ident"
// Turns "?" placeholders into "$1".."$n" outside quoted identifiers (PostgreSQL).
std::string Finalize(Dialect d, const std::string& text);
// Escapes LIKE pattern characters so a value matches itself (escape char '\').
std::string EscapeLike(std::string_view s);

// A SELECT over one table (optionally joined), built up by predicates and
// order options, with errors recorded along the way and reported when the
// statement is turned into a query.
class Selector {
 public:
  Selector(Dialect d, std::string table) : dialect_(d), table_(std::move(table)) {}

  Dialect dialect() const { return dialect_; }
  const std::string& table() const { return table_; }
  // "table"."column"
  std::string C(std::string_view column) const;

  Selector& Select(std::vector<std::string> exprs) {
    columns_ = std::move(exprs);
    return *this;
  }
  Selector& AppendSelect(std::string expr) {
    columns_.push_back(std::move(expr));
    return *this;
  }
  const std::vector<std::string>& columns() const { return columns_; }
  // Arguments of the select list (a subquery in it), in its text order. They
  // come before those of the conditions, as the select list comes first.
  Selector& AddSelectArgs(const Args& args) {
    select_args_.insert(select_args_.end(), args.begin(), args.end());
    return *this;
  }
  Selector& Distinct(bool on = true) {
    distinct_ = on;
    return *this;
  }
  Selector& Join(std::string join_clause) {
    joins_.push_back(std::move(join_clause));
    return *this;
  }
  Selector& Where(Frag cond);
  Selector& OrderBy(std::string term) {
    order_.push_back(std::move(term));
    return *this;
  }
  Selector& GroupBy(std::vector<std::string> exprs) {
    group_ = std::move(exprs);
    return *this;
  }
  Selector& Limit(int64_t n) {
    limit_ = n;
    return *this;
  }
  Selector& Offset(int64_t n) {
    offset_ = n;
    return *this;
  }
  Selector& ClearOrder() {
    order_.clear();
    return *this;
  }
  void AddError(Error e) { errors_.push_back(std::move(e)); }
  const std::vector<Error>& errors() const { return errors_; }
  // The recorded errors joined by "; ", or none.
  Error Err() const;
  // The condition alone (for subqueries and updates/deletes).
  const Frag& Condition() const { return where_; }

  // The statement with "?" placeholders.
  Frag Build() const;

 private:
  Dialect dialect_;
  std::string table_;
  std::vector<std::string> columns_;
  Args select_args_;
  std::vector<std::string> joins_;
  bool distinct_ = false;
  Frag where_;
  std::vector<std::string> order_;
  std::vector<std::string> group_;
  std::optional<int64_t> limit_, offset_;
  std::vector<Error> errors_;
};

// A predicate adds one condition to the selector it is applied to.
using Predicate = std::function<void(Selector&)>;

// Conditions on a column of the selector's table. Each returns the fragment.
Frag EQ(const Selector& s, std::string_view col, Cell v);
Frag NEQ(const Selector& s, std::string_view col, Cell v);
Frag GT(const Selector& s, std::string_view col, Cell v);
Frag GTE(const Selector& s, std::string_view col, Cell v);
Frag LT(const Selector& s, std::string_view col, Cell v);
Frag LTE(const Selector& s, std::string_view col, Cell v);
Frag In(const Selector& s, std::string_view col, const Args& vs);
Frag NotIn(const Selector& s, std::string_view col, const Args& vs);
Frag IsNull(const Selector& s, std::string_view col);
Frag NotNull(const Selector& s, std::string_view col);
Frag Contains(const Selector& s, std::string_view col, const std::string& v);
Frag HasPrefix(const Selector& s, std::string_view col, const std::string& v);
Frag HasSuffix(const Selector& s, std::string_view col, const std::string& v);
Frag EqualFold(const Selector& s, std::string_view col, const std::string& v);
Frag ContainsFold(const Selector& s, std::string_view col, const std::string& v);
// col IN (subquery)
Frag InSub(const Selector& s, std::string_view col, const Selector& sub);

// Combinators over predicates, applied to a fresh selector of the same table
// to capture their conditions.
Frag AndOf(const Selector& s, const std::vector<Predicate>& ps);
Frag OrOf(const Selector& s, const std::vector<Predicate>& ps);
Frag NotOf(const Selector& s, const Predicate& p);

}  // namespace nq::data::sql
