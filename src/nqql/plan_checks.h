// The language's checks of condition values, shared by the planner and the
// writers.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "data/gen/graph_node.h"

namespace nq::nqql {

// The eleven one-segment names that mean a column of the node, not a property.
bool IsFilterableColumn(std::string_view name);
// A time as a query writes it (RFC 3339, a date and time without zone, a
// date alone), in UTC.
Result<Time> ParseTemporalValue(const std::string& text);
Result<data::graphnode::Verdict> ParseVerdict(const std::string& value);

// The LIKE pattern of a contains test: the value matched literally (its `%`,
// `_` and backslashes escaped) anywhere in the text.
std::string ContainsPattern(std::string_view value);
// Refuses a contains value longer than a LIKE pattern may be (SQLite's
// limit is 50,000 bytes, and escaping may double the value).
Error CheckContainsValue(std::string_view value);

}  // namespace nq::nqql
