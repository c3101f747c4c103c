/*
 * Appends strings and floats to the caller's buffer as JSON text, keeping nothing between calls. A
 * string is scanned once: a table built at compile time picks out the bytes that need no escape,
 * and the UTF-8 check measures what starts at 0x80 or above. Text that passes stays in a pending
 * run, copied in one append when an escape interrupts it or the string ends. One template serves
 * both string forms, its flag choosing the table and the extra escapes.
 */
#include "core/jsonwrite.h"

#include <charconv>
#include <cmath>

namespace nq::jsonwrite {

// Needs i < s.size(), as s[i] is read unchecked. The lead byte gives the length and the top bits,
// and each further byte adds six: E2 82 AC goes 0x02, 0x82, 0x20AC and returns 3.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // C0 AF decodes to 0x2F, which fits in one byte, so the two-byte form is refused.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

namespace {

// The log form, or with `kSigned` the form of signed bytes. Characters that
// stand as they are go out in runs, one append each.
// Bytes that stand for themselves in both forms (ASCII but controls, '"'
// and '\\'), and in the signed form (also not '<', '>', '&').
struct PlainBytes {
  // Entries from 0x80 up stay false in both tables, which sends those bytes to the UTF-8 check.
  bool log[256] = {};
  bool sig[256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; ++c) {
      log[c] = c != '"' && c != '\\';
      sig[c] = log[c] && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr PlainBytes kPlain;

template <bool kSigned>
void Append(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  const bool* plain = kSigned ? kPlain.sig : kPlain.log;
  out.push_back('"');
  size_t run = 0;  // start of the characters not yet written
  auto flush = [&](size_t i) {
    if (i > run) out.append(s.data() + run, i - run);
  };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (plain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b':
        case '\f':
          if (kSigned) {
            out += c == '\b' ? "\\b" : "\\f";
            break;
          }
          [[fallthrough]];
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      run = ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; masking the lowest bit matches both.
    if (kSigned && n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += n;
      run = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

}  // namespace

void AppendString(std::string& out, std::string_view s) { Append<false>(out, s); }
void AppendSignedString(std::string& out, std::string_view s) { Append<true>(out, s); }

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  // Fixed notation can be long: the largest double has 309 digits and 5e-324 takes 326 characters,
  // so every finite value fits.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

}  // namespace nq::jsonwrite
