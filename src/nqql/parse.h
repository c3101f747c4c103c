// The single entry from query text to document. Parse tokenizes the whole text
// and runs a recursive-descent parser over the tokens: `let` statements, one
// statement, then the clauses that may follow it. The first syntax error ends
// parsing and is returned as a ParseError with the byte offset of the token
// at which it was found. Parse keeps no state between calls.
#pragma once

#include <string_view>

#include "core/error.h"
#include "nqql/doc.h"

namespace nq::nqql {

// How deep the expression tree may nest (parentheses, `!`, and/or chains,
// segments); deeper input is refused with a ParseError instead of exhausting
// the stack of the parser or of the executors that walk the tree.
inline constexpr int kMaxNestingDepth = 256;

// How many conditions one node filter, one edge selector or one destination
// may join: each becomes one predicate of a single statement, and a longer
// chain is deeper than a database parses (SQLite stops at 1000 levels).
inline constexpr size_t kMaxFilterConditions = 500;

// A Doc, or an error that is always a ParseError (find it with As<ParseError>()).
Result<Doc> Parse(std::string_view text);

}  // namespace nq::nqql
