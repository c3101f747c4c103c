// Hand-rolled JSON output for the log encoders, which need exact key order and
// number forms without building a document first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nq::jsonwrite {

// Appends `s` as a JSON string for the logs: quotes, backslash escapes for
// '"', '\\', \n, \r and \t, other controls as \u00XX; invalid UTF-8 bytes
// become U+FFFD.
void AppendString(std::string& out, std::string_view s);

// The one form of a string inside bytes that are signed or verified
// (consortium events, reshare requests, key statements, broker bodies), which
// every installation must write alike: '"' and '\\' escaped; \b \t \n \f \r
// as two-character escapes; other controls as \u00XX (lower-case hex); '<',
// '>', '&', U+2028 and U+2029 as \u escapes; every other character as its
// UTF-8 bytes, and each byte that starts no valid UTF-8 sequence as \ufffd.
void AppendSignedString(std::string& out, std::string_view s);

// The length of the valid UTF-8 sequence starting at s[i] (1 to 4), or 0
// when the byte starts none (overlong forms and surrogates are invalid).
size_t Utf8SequenceLength(std::string_view s, size_t i);

// Appends a float in shortest fixed notation ("0.0015", "15", never "1e-05");
// NaN and infinities as the strings "NaN", "+Inf", "-Inf".
void AppendFloat(std::string& out, double v);

}  // namespace nq::jsonwrite
