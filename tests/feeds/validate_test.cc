// The indicator value rules: every rule with its message, the hash's normal
// form, and the observation times.
#include "feeds/validate.h"

#include "feeds/ingest_log.h"

#include <gtest/gtest.h>

namespace nq::feeds {
namespace {

using nlohmann::json;

// Checks what an indicator's properties must satisfy, and the helpers that stamp times and
// summarise a poll for the log. ValidateIOCValue receives the node type and a JSON object it may
// change: it either returns an error or, for a hash, rewrites the value in place. The table covers
// the messages, the next test the rewriting, and the last two the helpers.
TEST(ValidateIOCValue, EveryRuleAndItsMessage) {
  struct Case {
    const char* type;
    json props;
    const char* error;  // empty: valid
  };
  // Sixty-four hex digits, valid as they are; cases drop one for a length of 63 or put a "g" in
  // for the last.
  const std::string sha256(64, 'a');
  const Case cases[] = {
      // The value, for every type.
      {"nbi", {{"indicator_type", "ip"}}, "missing or empty value"},
      {"hbi", {{"value", 7}, {"hash_type", "md5"}}, "missing or empty value"},
      {"campaign", {{"value", ""}}, "missing or empty value"},
      {"campaign", {{"value", "   "}}, ""},
      {"campaign", {{"value", "anything"}}, ""},
      // Hashes.
      {"hbi", {{"value", "d41d8cd98f00b204e9800998ecf8427e"}}, "hbi missing hash_type"},
      {"hbi", {{"value", "d41d8cd98f00b204e9800998ecf8427e"}, {"hash_type", ""}}, "hbi missing hash_type"},
      {"hbi", {{"value", sha256}, {"hash_type", "SHA256"}}, "unknown hash_type \"SHA256\""},
      {"hbi", {{"value", sha256.substr(1)}, {"hash_type", "sha256"}}, "sha256 hash must be 64 hex characters, got 63"},
      {"hbi", {{"value", sha256.substr(1) + "g"}, {"hash_type", "sha256"}}, "sha256 hash contains non-hex characters"},
      {"hbi", {{"value", "   "}, {"hash_type", "md5"}}, "md5 hash must be 32 hex characters, got 0"},
      {"hbi", {{"value", std::string(40, 'F')}, {"hash_type", "sha1"}}, ""},
      {"hbi", {{"value", std::string(128, '0')}, {"hash_type", "sha512"}}, ""},
      // Network indicators.
      {"nbi", {{"value", "1.2.3.4"}}, "nbi missing indicator_type"},
      {"nbi", {{"value", "1.2.3.4"}, {"indicator_type", "IP"}}, "unknown indicator_type \"IP\""},
      {"nbi", {{"value", "   "}, {"indicator_type", "ip"}}, "invalid IP address: \"   \""},
      {"nbi", {{"value", "1.2.3.4"}, {"indicator_type", "ip"}}, ""},
      {"nbi", {{"value", "01.2.3.4"}, {"indicator_type", "ip"}}, "invalid IP address: \"01.2.3.4\""},
      {"nbi", {{"value", "1.2.3.256"}, {"indicator_type", "ip"}}, "invalid IP address: \"1.2.3.256\""},
      {"nbi", {{"value", "1.2.3"}, {"indicator_type", "ip"}}, "invalid IP address: \"1.2.3\""},
      {"nbi", {{"value", "fe80::1%eth0"}, {"indicator_type", "ip"}}, "invalid IP address: \"fe80::1%eth0\""},
      {"nbi", {{"value", "[2001:db8::1]"}, {"indicator_type", "ip"}}, "invalid IP address: \"[2001:db8::1]\""},
      {"nbi", {{"value", "1.2.3.4:80"}, {"indicator_type", "ip"}}, "invalid IP address: \"1.2.3.4:80\""},
      {"nbi", {{"value", "::ffff:1.2.3.4"}, {"indicator_type", "ip"}}, ""},
      {"nbi", {{"value", "2001:db8::1"}, {"indicator_type", "ip"}}, ""},
      {"nbi", {{"value", "10.1.2.3/8"}, {"indicator_type", "cidr"}}, ""},
      {"nbi", {{"value", "10.0.0.0/33"}, {"indicator_type", "cidr"}}, "invalid CIDR: \"10.0.0.0/33\""},
      {"nbi", {{"value", "10.0.0.0"}, {"indicator_type", "cidr"}}, "invalid CIDR: \"10.0.0.0\""},
      {"nbi", {{"value", "::ffff:1.2.3.4/100"}, {"indicator_type", "cidr"}}, ""},
      {"nbi", {{"value", "2001:db8::/129"}, {"indicator_type", "cidr"}}, "invalid CIDR: \"2001:db8::/129\""},
      {"nbi", {{"value", "ftp2://x"}, {"indicator_type", "url"}}, ""},
      {"nbi", {{"value", "example.com/login"}, {"indicator_type", "url"}}, "URL missing scheme: \"example.com/login\""},
      {"nbi", {{"value", "a@b"}, {"indicator_type", "email"}}, "invalid email: \"a@b\""},
      {"nbi", {{"value", "first.last@host"}, {"indicator_type", "email"}}, ""},
      {"nbi", {{"value", "mail.example.com"}, {"indicator_type", "domain"}}, ""},
      {"nbi", {{"value", "localhost"}, {"indicator_type", "domain"}}, "invalid domain: \"localhost\""},
      {"nbi", {{"value", "example.c0m"}, {"indicator_type", "domain"}}, "invalid domain: \"example.c0m\""},
      {"nbi", {{"value", "example.com."}, {"indicator_type", "domain"}}, "invalid domain: \"example.com.\""},
      {"nbi", {{"value", "-bad.example.com"}, {"indicator_type", "domain"}}, "invalid domain: \"-bad.example.com\""},
      {"nbi", {{"value", "bad-.example.com"}, {"indicator_type", "domain"}}, "invalid domain: \"bad-.example.com\""},
      {"nbi", {{"value", std::string(250, 'a') + ".com"}, {"indicator_type", "domain"}}, "domain too long: 254 characters"},
      {"nbi", {{"value", "x\"y"}, {"indicator_type", "asn"}}, "unknown indicator_type \"asn\""},
  };
  for (const Case& c : cases) {
    // Works on a copy, since the validator may rewrite the value and the original is needed for
    // the comparison below.
    json props = c.props;
    Error e = ValidateIOCValue(c.type, props);
    // An error tests as true when there is one, so valid and refused cases share this one
    // comparison, with "" standing for valid.
    EXPECT_EQ(e ? e.Message() : "", c.error) << c.type << " " << c.props.dump();
    if (e) {
      EXPECT_EQ(e.Kind(), ErrorKind::kInvalidInput);
      EXPECT_EQ(props, c.props) << "a refused object is left unchanged";
    }
  }
}

TEST(ValidateIOCValue, HashesAreStoredInNormalForm) {
  json props{{"value", " \u00a0D41D8CD98F00B204E9800998ECF8427E\t"}, {"hash_type", "md5"}};
  // False means no error here.
  ASSERT_FALSE(ValidateIOCValue("hbi", props));
  EXPECT_EQ(props["value"], "d41d8cd98f00b204e9800998ecf8427e");
  json ip{{"value", "2001:DB8::1"}, {"indicator_type", "ip"}};
  ASSERT_FALSE(ValidateIOCValue("nbi", ip));
  EXPECT_EQ(ip["value"], "2001:DB8::1") << "network values are never rewritten";
}

TEST(StampTimestamps, AddsOnlyWhatIsMissing) {
  // A key that is present with null counts as given and stays null; the absent last_observed is
  // filled in.
  json props{{"first_observed", nullptr}};
  StampTimestamps(props);
  EXPECT_TRUE(props["first_observed"].is_null());
  // Converting to a string throws if the stamp is absent or not text, which fails the test.
  const std::string last = props["last_observed"];
  // Twenty characters is UTC time in whole seconds; a fraction or a numeric offset would change
  // the length.
  EXPECT_EQ(last.size(), 20u) << last;  // 2025-03-01T08:30:00Z
  EXPECT_EQ(last.back(), 'Z');
}

TEST(IngestLog, StatusAndDuration) {
  // Errors come before ingested. Both are int64_t, so swapped arguments would still compile.
  auto result = [](std::string msg, int64_t errors, int64_t ingested) {
    FeedResult r;
    r.error_message = std::move(msg), r.errors = errors, r.ingested = ingested;
    return r;
  };
  // A message for the whole request makes the status an error. Counted errors without one make it
  // partial, as with 3 errors beside 10 ingested.
  EXPECT_EQ(LogStatus(result("request failed: x", 0, 0)), "error");
  EXPECT_EQ(LogStatus(result("", 3, 10)), "partial");
  EXPECT_EQ(LogStatus(result("", 0, 10)), "success");
  struct Case {
    const char* text;
    int64_t ms;
  } cases[] = {{"1.5s", 1500}, {"850.9ms", 850}, {"2m0s", 120000}, {"0s", 0}, {"999.9\u00b5s", 0}, {"soon", 0}};
  for (const auto& c : cases) EXPECT_EQ(DurationMs(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace nq::feeds
