/*
 * Builds select-list expressions as closures, which run when a statement hands them its Selector
 * to resolve column names and collect bound values. The readers then take the scanned row apart by
 * alias and accept the several cell types a number or time can arrive in. FailureText stands apart
 * and shortens an error for clients.
 */
#include "dashboard/aggregates.h"

#include "data/sql/builder.h"

#include <cmath>
#include <cstdlib>
#include <utility>
#include <variant>

namespace nq::dashboard {

namespace {

// `head` col `op` ? `tail`, with `arg` bound.
data::AggregateFn Conditional(std::string column, std::string op, data::driver::Cell arg, std::string then) {
  // The closure owns its strings and value, since it runs after this function has returned.
  return [column = std::move(column), op = std::move(op), arg = std::move(arg),
          then = std::move(then)](data::sql::Selector& s) {
    // Exactly one value for the one `?` in the expression below; the two must stay in step or
    // later parameters would shift.
    s.AddSelectArgs({arg});
    const std::string col = s.C(column);
    // An empty `then` means counting. Rows that fail the test yield NULL, which COUNT and SUM
    // skip; SUM over nothing but NULLs is itself NULL, hence the COALESCE.
    const std::string result = then.empty() ? "1" : s.C(then);
    const std::string expr = "CASE WHEN " + col + " " + op + " ? THEN " + result + " END";
    return then.empty() ? "COUNT(" + expr + ")" : "COALESCE(SUM(" + expr + "), 0)";
  };
}

}  // namespace

data::AggregateFn CountWhere(std::string column, std::string value) {
  return Conditional(std::move(column), "=", std::move(value), "");
}
data::AggregateFn CountWhereTrue(std::string column) { return Conditional(std::move(column), "=", true, ""); }
data::AggregateFn CountSince(std::string column, Time cutoff) {
  return Conditional(std::move(column), ">=", cutoff.UTC(), "");
}
data::AggregateFn SumWhere(std::string column, std::string value, std::string amount) {
  return Conditional(std::move(column), "=", std::move(value), std::move(amount));
}
data::AggregateFn SumPositive(std::string column) {
  return [column = std::move(column)](data::sql::Selector& s) {
    const std::string col = s.C(column);
    return "COALESCE(SUM(CASE WHEN " + col + " > 0 THEN " + col + " END), 0)";
  };
}
data::AggregateFn CountPositive(std::string column) {
  return [column = std::move(column)](data::sql::Selector& s) {
    return "COUNT(CASE WHEN " + s.C(column) + " > 0 THEN 1 END)";
  };
}

int64_t IntOf(const data::Row& row, const std::string& alias) {
  auto it = row.find(alias);
  if (it == row.end()) return 0;
  if (const auto* i = std::get_if<int64_t>(&it->second)) return *i;
  // Fractions are cut towards zero: 2.9 reads as 2.
  if (const auto* d = std::get_if<double>(&it->second)) return static_cast<int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&it->second)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

double FloatOf(const data::Row& row, const std::string& alias) {
  auto it = row.find(alias);
  if (it == row.end()) return 0;
  if (const auto* d = std::get_if<double>(&it->second)) return *d;
  if (const auto* i = std::get_if<int64_t>(&it->second)) return static_cast<double>(*i);
  if (const auto* s = std::get_if<std::string>(&it->second)) return std::strtod(s->c_str(), nullptr);
  return 0;
}

// Null, unreadable text and other types give a default Time, which callers have to test for.
Time TimeOfCell(const data::driver::Cell& c) {
  if (const auto* t = std::get_if<Time>(&c)) return *t;
  if (const auto* s = std::get_if<std::string>(&c)) {
    if (auto t = Time::ParseFlexible(*s); t.ok()) return *t;
  }
  return Time();
}

}  // namespace nq::dashboard

namespace nq::dashboard {

std::string FailureText(const Error& e) {
  const std::string m = e.Message();
  // The first ": " ends the query's name: "list tenants: timeout" becomes "list tenants: query
  // failed". Without one, none of the message is shown.
  const size_t colon = m.find(": ");
  if (colon == std::string::npos) return "query failed";
  return m.substr(0, colon + 2) + "query failed";
}

}  // namespace nq::dashboard
