#include "data/driver/casefold.h"

#include "core/utf8.h"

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

using utf8::Decode;

}  // namespace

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
      utf8::Append(out, Fold(cp));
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
