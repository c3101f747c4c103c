// The texts the extraction benchmarks run over: 500,000 bytes each (the
// scrape route's largest), an ordinary report and texts made to be slow.
#pragma once

#include <string>

namespace scrapetexts {

inline constexpr size_t kBytes = 500000;

inline std::string Fill(const std::string& unit) {
  std::string s;
  while (s.size() < kBytes) s += unit;
  s.resize(kBytes);
  return s;
}

// Units that differ from each other, so nothing is dropped as a repeat.
template <class F>
inline std::string Distinct(F unit) {
  std::string s;
  for (int i = 0; s.size() < kBytes; ++i) s += unit(i);
  s.resize(kBytes);
  return s;
}

inline std::string Ip(int i) {
  return std::to_string(1 + i % 250) + "." + std::to_string(i / 250 % 250) + "." + std::to_string(i / 62500 % 250) +
         ".7 ";
}

inline std::string Text(int which) {
  switch (which) {
    case 0:
      return Distinct([](int i) {
        return "Line " + std::to_string(i) + ": the actor at host" + std::to_string(i) +
               " dot example dot net sent hxxps://cdn" + std::to_string(i) + "[.]evil[.]io/p.php from " + Ip(i) +
               "and dropped " + std::string(28, 'a') + std::to_string(1000 + i % 9000) +
               " (CVE-2024-1234, T1059.001).\n";
      });
    case 1: return Distinct(Ip);
    case 2: return Distinct([](int i) { return "h" + std::to_string(i) + ".example.org "; });
    case 3: {
      std::string s = Fill("a.");
      s.resize(kBytes - 7);  // ends in "a"
      return s + "[.]com";
    }
    case 4: return Fill("0123456789abcdef");
    case 5: return Fill("\n");
    case 6: return Fill("[.] at  dot (at)");
    case 7: return Distinct([](int i) { return "http://x.io/" + std::to_string(i) + " "; });
    default: return "";
  }
}

inline constexpr const char* kNames[] = {"report", "one line of distinct addresses", "one line of distinct domains",
                        "one defanged domain of 500,000 bytes", "hex without a break", "empty lines",
                        "defanging tokens", "one line of distinct urls"};


}  // namespace scrapetexts
