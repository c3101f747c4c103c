// Message helpers of the graph package.
#pragma once

#include "core/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace nq::graph {

// A list as messages print it: elements separated by single blanks inside
// square brackets, as in "[md5 sha1 sha256 sha512]".
template <class S>
std::string ListText(const std::vector<S>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += std::string_view(items[i]);
  }
  out += ']';
  return out;
}

// Wraps `cause` with its own text first: "<cause>: <detail>".
inline Error WrapLead(const Error& cause, std::string_view detail) {
  std::string text = cause.Message();
  text += ": ";
  text += detail;
  return WrapWithText(cause, std::move(text));
}

// Whether a text can be stored at all: well-formed UTF-8 without U+0000
// (PostgreSQL refuses anything else). A filter on a text that is not storable
// matches no row, on either database.
inline bool StorableText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == 0) return false;
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // cut short
    for (size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace nq::graph
