// Conditions on one named property of a node, written into the statement so
// the database does the choosing. The key is written into the SQL as a JSON
// path step: pass a constant, never input; the value is a bound argument.
#pragma once

#include "data/gen/graph_node.h"

#include <cstdint>
#include <string>

namespace nq::graph {

// properties.<key> is a JSON string equal to `value`.
data::graphnode::Pred PropertyTextIs(const char* key, std::string value);

// properties.<key> is a JSON string whose ASCII letters put in lower case
// (as strings::Lower does, on both databases) give `value`.
data::graphnode::Pred PropertyTextLowerIs(const char* key, std::string value);

// properties.<key> is a number of at least `min` (on SQLite also any text,
// which sorts after numbers there: callers that need the number alone check
// the rows they read; the condition only narrows them).
data::graphnode::Pred PropertyAtLeast(const char* key, int64_t min);

}  // namespace nq::graph
