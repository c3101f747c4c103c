// The line finder answers alike whether it scans or uses its sorted suffixes.
#include "detections/scrape/text_index.h"

#include <gtest/gtest.h>

#include <random>

namespace nq::scrape {
namespace {

size_t Naive(std::string_view line, std::string_view needle) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  };
  return lower(line).find(lower(needle));
}

TEST(LineFinder, IndexAgreesWithScanning) {
  std::mt19937 rng(11);
  const std::string alphabet = "aAb.[]";
  for (int round = 0; round < 400; ++round) {
    std::string line;
    const size_t n = rng() % 300;
    for (size_t i = 0; i < n; ++i) line.push_back(alphabet[rng() % (round % 2 ? 2 : alphabet.size())]);
    LineFinder scanning(line), indexed(line);
    indexed.BuildIndex();
    ASSERT_TRUE(indexed.Indexed());
    for (int q = 0; q < 40; ++q) {
      std::string needle;
      if (q % 2 == 0 && !line.empty()) {
        // A slice of the line itself, so that most needles are found.
        const size_t at = rng() % line.size();
        needle = line.substr(at, 1 + rng() % 12);
      } else {
        const size_t len = 1 + rng() % 6;
        for (size_t i = 0; i < len; ++i) needle.push_back(alphabet[rng() % alphabet.size()]);
      }
      SCOPED_TRACE(line + " / " + needle);
      const size_t want = Naive(line, needle);
      EXPECT_EQ(scanning.Find(needle), want);
      EXPECT_EQ(indexed.Find(needle), want);
    }
  }
}

// Many searches in one line switch the finder over to its index, with the
// same answers.
TEST(LineFinder, SwitchesToIndexUnderManySearches) {
  std::string line;
  for (int i = 0; i < 5000; ++i) line += std::to_string(i) + ".";
  LineFinder f(line);
  for (int i = 4999; i >= 0; --i) {
    const std::string needle = "." + std::to_string(i) + ".";
    ASSERT_EQ(f.Find(needle), Naive(line, needle)) << needle;
  }
  EXPECT_TRUE(f.Indexed());
  EXPECT_EQ(f.Find("no such"), std::string_view::npos);
  EXPECT_EQ(f.Find(""), 0u);
  // Started over on another line, it forgets the index and the old line.
  f.Reset("Short LINE, 17.");
  EXPECT_FALSE(f.Indexed());
  EXPECT_EQ(f.Find("line"), 6u);
  EXPECT_EQ(f.Find("4999."), std::string_view::npos);
}

}  // namespace
}  // namespace nq::scrape
