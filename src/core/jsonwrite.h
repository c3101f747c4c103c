// Hand-rolled JSON output for the log encoders, which need exact key order and
// number forms without building a document first.
#pragma once

#include <string>
#include <string_view>

namespace nq::jsonwrite {

// Appends `s` as a JSON string: quotes, backslash escapes for '"', '\\' and
// control characters; invalid UTF-8 bytes become U+FFFD. `html_safe` also
// writes '<', '>', '&', U+2028 and U+2029 as \u escapes.
void AppendString(std::string& out, std::string_view s, bool html_safe = false);

// Appends a float in shortest fixed notation ("0.0015", "15", never "1e-05");
// NaN and infinities as the strings "NaN", "+Inf", "-Inf".
void AppendFloat(std::string& out, double v);

}  // namespace nq::jsonwrite
