// Passwords, one-time tokens and second-factor codes.
#include "accounts/mfa/mfa.h"
#include "accounts/signin/password.h"
#include "accounts/signin/tokenutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <optional>
#include <set>

namespace nq::accounts {
namespace {

// Checks credential helpers as pure calls, with no server or database. Password and token tests
// pin hash formats and reject near misses, while the one-time code tests pass the clock in as a
// value, so results don't depend on when they run. Replay protection is carried by the caller: the
// TOTP matcher takes the last spent step and returns the matched one, and the recovery check
// returns the list that must replace the stored one.
TEST(AccountsPassword, HashesAndChecks) {
  auto h = HashPassword("correct horse");
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(h->rfind("$2b$10$", 0), 0u) << *h;
  EXPECT_TRUE(CheckPassword(*h, "correct horse"));
  EXPECT_FALSE(CheckPassword(*h, "correct hors"));
  EXPECT_FALSE(CheckPassword(*h, "Correct horse"));
  EXPECT_NE(*HashPassword("correct horse"), *h) << "salted";
}

TEST(AccountsPassword, RefusesWhatBcryptWouldShorten) {
  const std::string max(72, 'x');
  auto h = HashPassword(max);
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(CheckPassword(*h, max));
  // bcrypt reads 72 bytes: a longer password must neither hash nor match.
  EXPECT_FALSE(HashPassword(max + "y").ok());
  EXPECT_FALSE(CheckPassword(*h, max + "y"));
  // bcrypt stops at NUL: "ab\0cd" must not be the password "ab".
  const std::string with_nul("ab\0cd", 5);
  EXPECT_FALSE(HashPassword(with_nul).ok());
  auto ab = HashPassword("ab");
  ASSERT_TRUE(ab.ok());
  EXPECT_FALSE(CheckPassword(*ab, with_nul));
}

TEST(AccountsPassword, EmptyOrMalformedHashNeverMatches) {
  // The hash "plain" is tried with the password "plain", so a fallback to comparing raw text would
  // show up here.
  for (const char* hash : {"", "plain", "$2b$10$short", "*0"}) {
    EXPECT_FALSE(CheckPassword(hash, "")) << hash;
    EXPECT_FALSE(CheckPassword(hash, "plain")) << hash;
  }
}

TEST(AccountsTokens, NewAndHash) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    std::string t = tokenutil::New().value();
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 4u);
  // The digest is pinned literally because stored values depend on it: another algorithm or hex
  // case would stop existing hashes from matching.
  EXPECT_EQ(tokenutil::Hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(tokenutil::Hash("ABC"), tokenutil::Hash("abc"));
}

// RFC 6238 test secret "12345678901234567890" in base32.
constexpr const char* kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(AccountsTOTP, MatchesReferenceCodes) {
  EXPECT_EQ(mfa::TOTPCode(kSecret, Time::FromUnix(59)), "287082");
  // The leading zero must survive, so codes are compared as six-character strings and not as
  // numbers.
  EXPECT_EQ(mfa::TOTPCode(kSecret, Time::FromUnix(1111111109)), "081804");
  EXPECT_EQ(mfa::TOTPCode(kSecret, Time::FromUnix(2000000000)), "279037");
  // Lower case, white space and padding in the stored secret are accepted.
  EXPECT_EQ(mfa::TOTPCode(" gezdgnbvgy3tqojqgezdgnbvgy3tqojq== ", Time::FromUnix(59)), "287082");
  // A secret that can't be decoded gives an empty code, not an error, so callers have to treat ""
  // as no code.
  EXPECT_EQ(mfa::TOTPCode("not base32!", Time::FromUnix(59)), "");
}

TEST(AccountsTOTP, AcceptsNeighbourStepsNotUsedBefore) {
  const int64_t t = 1111111109;
  // 1111111109 / 30 is 37037036 with 29 seconds left over, so t is the last second of its step; t
  // + 30 falls in 37037037, one step ahead.
  const int64_t step = t / 30;
  const Time now = Time::FromUnix(t);
  const auto at = [](int64_t s) { return mfa::TOTPCode(kSecret, Time::FromUnix(s)); };
  // The lowest possible value stands for no step spent yet, as every real step is greater.
  constexpr int64_t kNone = INT64_MIN;
  struct Case {
    std::string code;
    int64_t used_up_to;
    std::optional<int64_t> step;
  } cases[] = {
      {at(t), kNone, step},
      {at(t - 30), kNone, step - 1},
      {at(t + 30), kNone, step + 1},
      {at(t - 60), kNone, std::nullopt},
      {at(t + 60), kNone, std::nullopt},
      {"  " + at(t) + "\t", kNone, step},
      {at(t).substr(1), kNone, std::nullopt},
      {at(t) + "0", kNone, std::nullopt},
      {"", kNone, std::nullopt},
      // A step a code was accepted for, and every step before it, is spent.
      {at(t), step, std::nullopt},
      {at(t - 30), step, std::nullopt},
      {at(t + 30), step, step + 1},
      {at(t), step - 1, step},
      {at(t), step + 1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mfa::MatchTOTPStep(kSecret, c.code, now, c.used_up_to), c.step) << "'" << c.code << "' " << c.used_up_to;
  }
  EXPECT_FALSE(mfa::MatchTOTPStep("", at(t), now, kNone));
}

TEST(AccountsRecoveryCodes, EachCodeWorksOnce) {
  auto rc = mfa::GenerateRecoveryCodes().value();
  ASSERT_EQ(rc.codes.size(), 10u);
  for (const auto& c : rc.codes) EXPECT_EQ(c.size(), 8u);
  auto stored = nlohmann::json::parse(rc.hashes_json);
  ASSERT_EQ(stored.size(), 10u);
  // Hashes keep the order of the codes, and only the hash of a code is stored.
  EXPECT_EQ(stored[3], tokenutil::Hash(rc.codes[3]));

  std::string text = rc.hashes_json;
  auto upper = rc.codes[0];
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A code without lower-case letters is unchanged by toupper and would rightly match, so the case
  // check is skipped for it.
  if (upper != rc.codes[0]) {
    EXPECT_FALSE(mfa::CheckRecoveryCode(upper, text));
  }
  for (std::size_t i = 0; i < rc.codes.size(); ++i) {
    auto left = mfa::CheckRecoveryCode(rc.codes[i], text);
    ASSERT_TRUE(left) << i;
    // The second try runs against the returned list; the old text still holds the hash and would
    // accept the code again.
    EXPECT_FALSE(mfa::CheckRecoveryCode(rc.codes[i], *left)) << "used twice";
    text = *left;
  }
  // Ten codes used one after another leave an empty JSON array, not an empty string.
  EXPECT_EQ(text, "[]");
  EXPECT_FALSE(mfa::CheckRecoveryCode(rc.codes[0], ""));
  EXPECT_FALSE(mfa::CheckRecoveryCode(rc.codes[0], "not json"));
}

}  // namespace
}  // namespace nq::accounts
