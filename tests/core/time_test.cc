#include "core/context.h"
#include "core/time.h"
#include "core/uuid.h"

#include <gtest/gtest.h>

namespace nq {

TEST(Time, ZeroValueAndFormats) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(z.Asctime(), "Mon Jan  1 00:00:00 0001");
  Time t = Time::FromCivil(2024, 3, 5, 14, 7, 9);
  EXPECT_EQ(t.Asctime(), "Tue Mar  5 14:07:09 2024");
  EXPECT_EQ(t.Add(500000000).RFC3339(), "2024-03-05T14:07:09.5Z");
  EXPECT_EQ(t.Add(1).RFC3339(), "2024-03-05T14:07:09.000000001Z");
  EXPECT_EQ(t.Add(120000450).RFC3339(), "2024-03-05T14:07:09.12000045Z");
  EXPECT_EQ(t.SortableUTC(), "2024-03-05T14:07:09.000000000Z");
}

TEST(Time, ParseLayouts) {
  struct Case {
    const char* in;
    const char* utc;  // nullptr: refused
  } cases[] = {
      {"2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z"},
      {"2024-03-01T10:00:00+02:00", "2024-03-01T08:00:00Z"},
      {"2024-03-01T10:00:00.123456789Z", "2024-03-01T10:00:00.123456789Z"},
      {"2024-03-01 10:00:00", "2024-03-01T10:00:00Z"},
      {"2024-03-01T10:00:00", "2024-03-01T10:00:00Z"},
      {"2024-03-01", "2024-03-01T00:00:00Z"},
      {"yesterday", nullptr},
      {"2024-02-30", nullptr},
      {"2024-03-01T25:00:00Z", nullptr},
  };
  for (const auto& c : cases) {
    auto r = Time::ParseFlexible(c.in);
    if (!c.utc) {
      EXPECT_FALSE(r.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->UTC().RFC3339(), c.utc) << c.in;
  }
  EXPECT_FALSE(Time::ParseRFC3339("2024-03-01 10:00:00").ok());
  auto off = Time::ParseRFC3339("2024-03-01T10:00:00+02:00");
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->RFC3339(), "2024-03-01T10:00:00+02:00");
}

TEST(Uuid, RoundTripAndVersion) {
  Uuid u = Uuid::New();
  std::string s = u.String();
  EXPECT_EQ(s.size(), 36u);
  EXPECT_EQ(s[14], '4');
  auto p = Uuid::Parse(s);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, u);
  EXPECT_TRUE(Uuid().IsNil());
  EXPECT_FALSE(Uuid::Parse("not-a-uuid").ok());
  EXPECT_FALSE(Uuid::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430cg").ok());
  EXPECT_FALSE(Uuid::Parse("xba7b810-9dad-11d1-80b4-00c04fd430c8").ok());
  EXPECT_FALSE(Uuid::Parse("6ba7b810-9dad-11d1-z0b4-00c04fd430c8").ok());
  EXPECT_FALSE(Uuid::Parse("6ba7b810-9dad-11d1-80b4+00c04fd430c8").ok());
  EXPECT_FALSE(Uuid::Parse(std::string("6ba7b810-9dad-11d1-80b4-00c04fd430c\xe8", 36)).ok());
  EXPECT_EQ(Uuid::MustParse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8").String(),
            "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
}

TEST(Context, ValuesCancelAndDeadline) {
  static const ContextKey<int> kKey{"k"};
  Context bg = Context::Background();
  Context c = bg.WithValue(kKey, 7);
  ASSERT_NE(c.Value(kKey), nullptr);
  EXPECT_EQ(*c.Value(kKey), 7);
  EXPECT_EQ(bg.Value(kKey), nullptr);
  auto [cc, cancel] = WithCancel(c);
  EXPECT_TRUE(cc.Err().ok());
  cancel();
  EXPECT_TRUE(cc.Err().Is(Context::Canceled()));
  EXPECT_TRUE(c.Err().ok());
  auto [dc, dcancel] = WithTimeout(bg, std::chrono::nanoseconds(-1));
  EXPECT_TRUE(dc.Err().Is(Context::DeadlineExceeded()));
  EXPECT_EQ(*cc.Value(kKey), 7);
}

TEST(Error, WrapAndQuote) {
  Error base = NewError("boom");
  Error w = Wrap(Wrap(base, "inner: "), "outer: ");
  EXPECT_EQ(w.Message(), "outer: inner: boom");
  EXPECT_TRUE(w.Is(base));
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

}  // namespace nq
