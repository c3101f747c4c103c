/*
 * Finds and trims white space in UTF-8 text: SpaceLenAt measures one character, and TrimSpace
 * applies it from both ends without copying, so the result points into the caller's text.
 */
#include "core/unicode_space.h"

#include <cstdint>

namespace nq {

namespace {

bool IsSpaceRune(uint32_t r) {
  switch (r) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes the two- or three-byte sequence at s[i]; 0 when it is not one.
uint32_t DecodeAt(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  if ((b(0) & 0xE0) == 0xC0 && cont(1)) {
    *len = 2;
    return (b(0) & 0x1Fu) << 6 | (b(1) & 0x3Fu);
  }
  if ((b(0) & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    *len = 3;
    return (b(0) & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
  }
  return 0;
}

}  // namespace

size_t SpaceLenAt(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Covers the remaining ASCII, continuation bytes and 0xC0 and 0xC1, which start no valid
  // sequence.
  if (c < 0xC2) return 0;
  size_t len = 0;
  uint32_t r = DecodeAt(s, i, &len);
  // U+00A0 is C2 A0: 2 << 6 | 0x20 gives 0xA0, so the length is 2.
  return r != 0 && IsSpaceRune(r) ? len : 0;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (size_t n = SpaceLenAt(s, start)) start += n;
  s.remove_prefix(start);
  // Trailing: step back over the last character, which is at most three bytes long.
  while (!s.empty()) {
    // Continuation bytes are stepped over to reach the first byte; the length found there must
    // equal `back`, or the tail is not one whole space.
    size_t back = 1;
    while (back < 3 && back < s.size() && (static_cast<uint8_t>(s[s.size() - back]) & 0xC0) == 0x80) ++back;
    size_t at = s.size() - back;
    if (SpaceLenAt(s, at) != back) break;
    s.remove_suffix(back);
  }
  return s;
}

}  // namespace nq
