// UTF-8 one code point at a time: reading a sequence and writing one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nq::utf8 {

// Decodes the sequence at s[i] into `cp`; its length, or 0 when it is not a
// valid sequence (overlong forms and surrogates included).
inline size_t Decode(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Appends the UTF-8 form of one code point.
inline void Append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the longest prefix of `s` of at most `max` bytes that does
// not end inside a character: a sequence the cut would break is left out
// whole, by the length its first byte declares. Continuation bytes with no
// first byte before them are cut like single bytes.
inline size_t CutPoint(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  for (size_t back = 0; back < 4 && back <= max; ++back) {
    const size_t i = max - back;
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) == 0x80) continue;
    const size_t n = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    return i + n > max ? i : max;
  }
  return max;
}

// `s` cut to at most `max` bytes at a character boundary, followed by "…"
// (U+2026) when it was longer.
inline std::string CutWithEllipsis(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  std::string out(s.substr(0, CutPoint(s, max)));
  out += "\xE2\x80\xA6";
  return out;
}

}  // namespace nq::utf8
