#include "dashboard/admin_overview.h"
#include "dashboard/overview.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>

namespace nq::dashboard {
namespace {

TEST(NodeLabel, TakesTheFirstTextPropertyInOrder) {
  const std::string d80(80, 'd'), d81(81, 'e');
  struct Case {
    std::string json;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"value": 5, "name": "APT-X"})", "APT-X"},
      {R"({"value": "1.2.3.4", "name": "n"})", "1.2.3.4"},
      {R"({"title": "t", "hostname": "h"})", "t"},
      {R"({"description": ")" + d80 + R"("})", d80},
      {R"({"description": ")" + d81 + R"("})", std::string(77, 'e') + "\u2026"},
      {R"({"content": "rule-x", "artifact_type": "yara"})", "yara: rule-x"},
      {R"({"content": "rule-x", "artifact_type": 3})", "rule-x"},
      {R"({"name": "", "username": "root"})", "root"},
      {R"({"flag": true, "obj": {"name": "x"}})", "hbi"},
      {"null", "hbi"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(ResolveNodeLabel(nlohmann::json::parse(tc.json), "hbi"), tc.want) << tc.json;
  }
  // Cut in bytes: the 77th byte may fall inside a character.
  std::string multi = std::string(76, 'a') + "\u00e9" + std::string(10, 'b');
  std::string cut = ResolveNodeLabel(nlohmann::json{{"description", multi}}, "hbi");
  EXPECT_EQ(cut.size(), 80u);
  EXPECT_EQ(cut.substr(0, 77), multi.substr(0, 77));
  // The "artifact_type: " prefix counts towards the 80 bytes.
  std::string long_rule(79, 'r');
  EXPECT_EQ(ResolveNodeLabel(nlohmann::json{{"content", long_rule}, {"artifact_type", "sigma"}}, "detection"),
            ("sigma: " + long_rule).substr(0, 77) + "\u2026");
}

TEST(DayKeys, SevenDaysEndWithTodayInUTC) {
  const auto days = LastSevenDays(Time::FromCivil(2026, 3, 2, 23, 59, 0, 0, 3600 * 5));
  ASSERT_EQ(days.size(), 7u);
  EXPECT_EQ(days.front(), "2026-02-24");
  EXPECT_EQ(days.back(), "2026-03-02");
}

// The 90-day window across a change of the local zone's offset: the walk
// still gives consecutive UTC dates, each once.
TEST(DayKeys, NinetyDaysBackAcrossADaylightSavingChange) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  for (const Time& now : {Time::FromCivil(2026, 4, 15, 0, 30), Time::FromCivil(2026, 4, 15, 12, 0),
                          Time::FromCivil(2026, 11, 20, 22, 30)}) {
    const Cutoffs at = CutoffsAt(now);
    const auto days = UtcDaysBetween(at.series_start, at.now);
    ASSERT_GE(days.size(), 90u);
    ASSERT_LE(days.size(), 92u);
    std::set<std::string> unique(days.begin(), days.end());
    EXPECT_EQ(unique.size(), days.size());
    for (size_t i = 1; i < days.size(); ++i) {
      auto a = Time::ParseFlexible(days[i - 1]), b = Time::ParseFlexible(days[i]);
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(b->Sub(*a), int64_t{86400} * 1000000000) << days[i - 1] << " " << days[i];
    }
    EXPECT_EQ(days.back(), now.UTC().DateKey());
  }
  // 00:30 local on 1 May is 22:30 UTC on 30 April: the month start follows
  // the local clock, at 00:00 UTC.
  EXPECT_EQ(CutoffsAt(Time::FromCivil(2026, 4, 30, 22, 30)).month_start.RFC3339(), "2026-05-01T00:00:00Z");
  // Thirty local days back keeps the local clock time across the change of
  // 29 March: 23 hours less than 30 × 24 h.
  const Time now = Time::FromCivil(2026, 4, 15, 10, 0);
  EXPECT_EQ(now.Sub(LocalDaysBack(now, 30)) / 3600000000000LL, 30 * 24 - 1);
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  const auto utc = UtcDaysBetween(Time::FromCivil(2026, 1, 1, 13), Time::FromCivil(2026, 4, 1, 1));
  EXPECT_EQ(utc.size(), 91u);
}

}  // namespace
}  // namespace nq::dashboard
