#include "core/durationtext.h"

#include <algorithm>

namespace nq {
namespace {

// Appends the fraction of v / 10^prec with trailing zeros dropped; returns v / 10^prec.
uint64_t AppendFrac(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void AppendInt(std::string& rev, uint64_t v) {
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

}  // namespace nq
