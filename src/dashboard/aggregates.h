// Conditional counts and sums for single-row aggregate statements: each is an
// expression of the select list over a column of the statement's table, with
// its value bound as a parameter (never written into the SQL text), and the
// readers of the scanned row by alias.
#pragma once

#include "core/time.h"
#include "data/entity.h"

#include <cstdint>
#include <string>

namespace nq::dashboard {

inline constexpr int64_t kDayNs = int64_t{86400} * 1000000000;

// COUNT(CASE WHEN col = ? THEN 1 END) with a text, a flag or an instant.
data::AggregateFn CountWhere(std::string column, std::string value);
data::AggregateFn CountWhereTrue(std::string column);
// COUNT(CASE WHEN col >= ? THEN 1 END): rows at or after the cut-off.
data::AggregateFn CountSince(std::string column, Time cutoff);
// COALESCE(SUM(CASE WHEN col = ? THEN amount END), 0)
data::AggregateFn SumWhere(std::string column, std::string value, std::string amount);
// COALESCE(SUM(CASE WHEN col > 0 THEN col END), 0) and COUNT(CASE WHEN col > 0 THEN 1 END)
data::AggregateFn SumPositive(std::string column);
data::AggregateFn CountPositive(std::string column);

// A cell of a scanned row as a number; null (and anything else) reads as 0.
int64_t IntOf(const data::Row& row, const std::string& alias);
double FloatOf(const data::Row& row, const std::string& alias);

// A stored time as a cell gives it (PostgreSQL: a time; SQLite: its text).
Time TimeOfCell(const data::driver::Cell& c);

}  // namespace nq::dashboard

namespace nq::dashboard {

// What a client is shown of a failed computation: the failing query's name
// ("count insights: ", "list audit log: ") followed by "query failed"; the
// database's own text stays in the log.
std::string FailureText(const Error& e);

}  // namespace nq::dashboard
