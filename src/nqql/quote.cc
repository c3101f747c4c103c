/*
 * Writes a text between double quotes so that it can be shown on one line, with anything invisible
 * or malformed made visible. QuoteText walks the bytes, decodeRune tells the length of the next
 * character or that there is none, and isHidden decides between copying it and writing an escape.
 */
#include "nqql/quote.h"

#include <fmt/format.h>

namespace nq::nqql {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid
// (overlong forms, surrogates and values above U+10FFFF included).
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t left = s.size() - i;
  // The length is tested before the byte is read, so a sequence cut off by the end of the text is
  // invalid, not an overrun.
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xc0) == 0x80; };
  if (c < 0x80) {
    r = c;
    return 1;
  }
  // Lead bytes 0xc0 and 0xc1 could only begin overlong forms, so the range starts at 0xc2.
  if (c >= 0xc2 && c <= 0xdf && cont(1)) {
    r = ((c & 0x1f) << 6) | (b(1) & 0x3f);
    return 2;
  }
  if (c >= 0xe0 && c <= 0xef && cont(1) && cont(2)) {
    r = ((c & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    if (r < 0x800 || (r >= 0xd800 && r <= 0xdfff)) return 0;
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    r = ((c & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
    // The lead byte alone does not settle the range: f4 90 80 80 decodes to 0x110000 and is
    // refused here.
    if (r < 0x10000 || r > 0x10ffff) return 0;
    return 4;
  }
  return 0;
}

// Characters shown as escapes: controls, spaces other than the ASCII one,
// invisible format characters, private use and non-characters.
bool isHidden(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r <= 0xa0) || r == 0xad) return true;
  if (r == 0x61c || r == 0x180e || r == 0x1680) return true;
  if (r >= 0x2000 && r <= 0x200f) return true;
  if (r >= 0x2028 && r <= 0x202f) return true;
  if (r >= 0x205f && r <= 0x206f) return true;
  if (r == 0x3000 || r == 0xfeff) return true;
  if (r >= 0xfff9 && r <= 0xfffb) return true;
  // The mask ignores the plane, so this catches the last two code points of each one, such as
  // U+1FFFE.
  if ((r & 0xfffe) == 0xfffe) return true;
  if (r >= 0xfdd0 && r <= 0xfdef) return true;
  if (r >= 0xe000 && r <= 0xf8ff) return true;
  if (r >= 0xf0000) return true;
  return false;
}

}  // namespace

std::string QuoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      // Only one byte is passed over, so decoding resumes at the next one: the bytes ff 41 come
      // out as \xff followed by A.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (!isHidden(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x20 || r == 0x7f) {
          // Named escapes were handled above, so this gets the remaining ASCII controls, such as
          // \x1b.
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r <= 0xffff) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace nq::nqql
