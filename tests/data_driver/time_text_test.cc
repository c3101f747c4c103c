// The drivers' own time texts match the general formatters exactly.
#include "data/driver/time_text.h"

#include <gtest/gtest.h>

namespace nq::data::driver {
namespace {

TEST(DriverTimeText, MatchesTheGeneralFormatters) {
  const Time cases[] = {
      Time(),                                                   // year 1
      Time::FromCivil(9999, 12, 31, 23, 59, 59, 999999999),   // the last instant
      Time::FromUnix(-1, 1),                                    // just before 1970
      Time::FromUnix(1709287200, 500000000, 7200),              // a zone: sent in UTC
      Time::FromUnix(1709287200, 123456789, -19800),
      Time::FromUnix(1709287200, 120, 0),
      Time::FromUnix(951782400),                                // 2000-02-29
  };
  for (const Time& t : cases) {
    char buf[kTimeTextSize];
    EXPECT_EQ(std::string(buf, SortableText(t, buf)), t.SortableUTC());
    EXPECT_EQ(std::string(buf, Rfc3339UtcText(t, buf)), t.UTC().RFC3339());
  }
}

}  // namespace
}  // namespace nq::data::driver
