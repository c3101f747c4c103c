// Percent-decoding and query-string parsing of request targets.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nq::http {

// Decodes %XX escapes; `plus_is_space` also turns "+" into " " (query strings).
// A malformed escape is kept as it is.
std::string PercentDecode(std::string_view s, bool plus_is_space = false);

// "a=1&b=x%20y&c" → {{"a","1"},{"b","x y"},{"c",""}}, in order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q);

}  // namespace nq::http
