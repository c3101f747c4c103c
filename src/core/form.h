// Percent-encoding of outbound query strings, form bodies and path segments.
// Letters, digits and "-_.~" stay as they are; every other byte becomes %XX
// (upper-case hex), except that a space in a query or form value is "+".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nq::url {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// One key or value of a query string or form body.
std::string QueryEscape(std::string_view s);

// One path segment: "/", "?", "#" and "%" are escaped, so the text cannot
// leave its segment.
std::string PathEscape(std::string_view s);

// "k1=v1&k2=v2" in the order given (a key may repeat).
std::string EncodeForm(const FormFields& fields);

// The same with the fields in ascending order of their keys (equal keys keep
// their order), as query strings are written where the order is fixed.
std::string EncodeFormSorted(FormFields fields);

}  // namespace nq::url
