#include "data/driver/casefold.h"

#include <algorithm>

namespace nq::data::driver {

namespace {

struct Pair {
  char32_t from, to;
};

constexpr Pair kPairs[] = {
#include "data/driver/casefold.inc"
};

char32_t Fold(char32_t cp) {
  auto it = std::lower_bound(std::begin(kPairs), std::end(kPairs), cp,
                             [](const Pair& p, char32_t c) { return p.from < c; });
  return it != std::end(kPairs) && it->from == cp ? it->to : cp;
}

// Decodes one UTF-8 sequence at s[i]; 0 when it is not a valid one.
size_t Decode(std::string_view s, size_t i, char32_t& cp) {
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

}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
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

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = Decode(s, i, cp);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    if (n == 1) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else {
      AppendUtf8(out, Fold(cp));
    }
    i += n;
  }
  return out;
}

const std::vector<std::pair<char32_t, char32_t>>& FoldPairs() {
  static const std::vector<std::pair<char32_t, char32_t>> pairs = [] {
    std::vector<std::pair<char32_t, char32_t>> v;
    for (const auto& p : kPairs) v.emplace_back(p.from, p.to);
    return v;
  }();
  return pairs;
}

}  // namespace nq::data::driver
