// White space as Unicode defines it (ASCII blanks and controls \t \n \v \f \r,
// U+0085, U+00A0 and the space separators), over UTF-8 text.
#pragma once

#include <cstddef>
#include <string_view>

namespace nq {

// Byte length of the white-space character that starts at s[i], or 0 when the
// character there is not white space (or i is past the end).
size_t SpaceLenAt(std::string_view s, size_t i);

// `s` without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace nq
