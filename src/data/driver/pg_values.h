// Text forms of PostgreSQL values: how arguments are sent and how result
// cells are read back, by the column's type.
#pragma once

#include "data/driver/driver.h"

#include <optional>
#include <string_view>

namespace nq::data::driver {

// The text of an argument, or nothing for null. Fails for a text with a NUL
// byte, which PostgreSQL cannot store and libpq would silently cut.
Result<std::optional<std::string>> PgParamText(const Cell& c);

// The cell of a non-null value in text form from a column of type `oid`.
Result<Cell> PgCell(unsigned oid, std::string_view text);

// Reads a timestamp or timestamptz in PostgreSQL's ISO output form
// ("2024-03-01 10:00:00.5+02", "+05:30", "+00:53:28"); no zone means UTC.
Result<Time> ParsePgTimestamp(std::string_view s);

}  // namespace nq::data::driver
