// Quoting of token texts in error messages: a double-quoted literal with a
// backslash before each quote and backslash, escapes for control and other
// non-printing characters, and \xNN for bytes that are not valid UTF-8. The
// result is always valid UTF-8, so messages can be written into JSON answers
// whatever bytes the query held.
#pragma once

#include <string>
#include <string_view>

namespace nq::nqql {

std::string QuoteText(std::string_view s);

}  // namespace nq::nqql
