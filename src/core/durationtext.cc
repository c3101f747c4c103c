/*
 * Converts between nanosecond counts and texts such as "1m30s". The writer peels digits off the
 * value from the right and reverses the result at the end; the reader adds up number-and-unit
 * pairs in 128-bit arithmetic, checking the range as it goes.
 */
#include "core/durationtext.h"

#include <algorithm>

namespace nq {
namespace {

// Appends the fraction of v / 10^prec with trailing zeros dropped; returns v / 10^prec.
uint64_t AppendFrac(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Latches at the first nonzero digit from the right: 1500 with prec 3 meets 0, 0, 5, writes
    // "5" and ".", and returns 1.
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void AppendInt(std::string& rev, uint64_t v) {
  // The loop below would write nothing for zero.
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

std::string DurationText(int64_t ns) {
  // Built back to front, then reversed.
  std::string rev;
  bool neg = ns < 0;
  // Negating as unsigned is defined even for INT64_MIN, whose magnitude does not fit in int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u < 1000000000ULL) {
    int prec = 0;
    rev.push_back('s');
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      rev.push_back('n');
    } else if (u < 1000000ULL) {
      prec = 3;
      rev += "\xb5\xc2";  // U+00B5, reversed bytes
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = AppendFrac(rev, u, prec);
    AppendInt(rev, u);
  } else {
    rev.push_back('s');
    u = AppendFrac(rev, u, 9);
    // 90500000000 ns leaves 90 after the fraction: 30 goes to the seconds and 1 to the minutes,
    // giving "1m30.5s".
    AppendInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      AppendInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        AppendInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  std::reverse(rev.begin(), rev.end());
  return rev;
}

std::optional<int64_t> ParseDurationText(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  static constexpr std::pair<std::string_view, int64_t> kUnits[] = {
      {"ns", 1},           {"us", 1000},          {"\xc2\xb5s", 1000},       {"\xce\xbcs", 1000},
      {"ms", 1000000},     {"s", 1000000000},     {"m", 60000000000LL}, {"h", 3600000000000LL}};
  constexpr __int128 kMax = INT64_MAX;
  __int128 total = 0;
  while (!s.empty()) {
    size_t i = 0;
    __int128 whole = 0, frac = 0, scale = 1;
    bool digits = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      whole = whole * 10 + (s[i] - '0');
      // Checked at each digit, so a long run of digits cannot overflow the 128-bit value.
      if (whole > kMax) return std::nullopt;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (scale < kMax) frac = frac * 10 + (s[i] - '0'), scale *= 10;  // digits past 18 add nothing
        digits = true;
      }
    }
    if (!digits) return std::nullopt;
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    // The unit runs up to the next digit or dot and must match a name in full, so "m" and "ms"
    // stay distinct.
    const std::string_view unit = s.substr(0, u);
    int64_t per = 0;
    for (const auto& [name, ns] : kUnits) {
      if (name == unit) per = ns;
    }
    if (per == 0) return std::nullopt;
    // Multiplies before dividing to keep the fraction: "1.5s" adds 1000000000 and 5 * 1000000000 /
    // 10. Anything below a nanosecond is cut off.
    total += whole * per + frac * per / scale;
    if (total > kMax) return std::nullopt;
    s.remove_prefix(u);
  }
  const auto ns = static_cast<int64_t>(total);
  // The magnitude is at most INT64_MAX here, so negating it cannot overflow.
  return neg ? -ns : ns;
}

}  // namespace nq
