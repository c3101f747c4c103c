// The only way a property path segment reaches SQL text. Values always travel
// as bound arguments, but JSON keys are written into the statement, so every
// segment is checked here (ASCII letters, digits and underscores, at least one)
// and quoted here; node filters, hop conditions, edge conditions and the
// mutation's upsert key all build their JSON paths through these functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace nq::nqql {

// Empty for a sound segment; otherwise "invalid property path segment %q:
// only alphanumeric and underscore characters are allowed".
Error CheckPathSegment(std::string_view segment);

// The segment as an SQL string literal ('segment'), after the check.
Result<std::string> QuotePathSegment(std::string_view segment);

// The text at a JSON path below `column` (a qualified, quoted column name that
// the caller takes from the schema, never from input):
// (column->'a'->'b'->>'c'). It is SQL null where the path is missing.
Result<std::string> JsonTextPath(std::string_view column, const std::vector<std::string>& path);

}  // namespace nq::nqql
