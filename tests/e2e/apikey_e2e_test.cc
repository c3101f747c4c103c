// API keys against the real nqdb: creation by a signed-in administrator, Basic
// credentials (and the limit on refused ones), the bearer-token exchange,
// revocation, the security log and the sign-in limiter over the exchange.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <thread>

namespace nq::e2e {
namespace {

using nlohmann::json;

// The fixture adds no state of its own. Each test starts its own server for the backend named by
// GetParam(), and the exact counts further down (one exchange, an empty key list) rely on no other
// test having left keys or events there.
class APIKeyE2E : public BackendTest {};

// The role refusal serves as the sign of an accepted credential: a key that gets "org_admin role
// required" was recognised first, while a bad one stops earlier with "invalid api key" or "invalid
// bearer token". The steps are ordered so that each credential is seen working before revocation.
TEST_P(APIKeyE2E, KeyLifecycleWithBasicAndBearerCredentials) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const probe::Headers session = SignIn(s);

  probe::Reply created = s.Do("POST", "/api/v1/auth/api-keys/", session,
                              R"({"name":"ci","scopes":["graph:read"]})");
  ASSERT_EQ(created.status, 201) << created.body;
  json key = json::parse(created.body);
  // Two identifiers are kept apart here: "key_id" goes with the secret in Basic credentials and as
  // client_id, while "id" names the stored row in the DELETE path.
  const std::string id = key["key_id"], secret = key["secret"], row = key["id"];
  const probe::Headers basic = {{"Authorization", "Basic " + probe::Base64(id + ":" + secret)}};

  // The key passes authentication and the read scope, but carries no role.
  probe::Reply r = s.Do("GET", "/api/v1/security-events/", basic);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(ErrorText(r), "org_admin role required");
  EXPECT_EQ(ErrorText(s.Do("GET", "/api/v1/security-events/", {{"Authorization", "Basic " + probe::Base64(id + ":x")}})),
            "invalid api key");

  // The exchange carries the key in its body, so no session or Authorization header is sent.
  probe::Reply tok = s.Do("POST", "/api/v1/auth/token/", {{"Content-Type", "application/json"}},
                          json{{"grant_type", "client_credentials"}, {"client_id", id}, {"client_secret", secret}}.dump());
  ASSERT_EQ(tok.status, 200) << tok.body;
  // The explicit get is needed because string concatenation does not apply json's implicit
  // conversion.
  const std::string bearer = "Bearer " + json::parse(tok.body)["access_token"].get<std::string>();
  EXPECT_EQ(ErrorText(s.Do("GET", "/api/v1/security-events/", {{"Authorization", bearer}})), "org_admin role required");
  EXPECT_EQ(ErrorText(s.Do("GET", "/api/v1/security-events/", {{"Authorization", bearer + "x"}})),
            "invalid bearer token");

  // Revocation ends Basic use and the key's tokens at once.
  EXPECT_EQ(s.Do("DELETE", "/api/v1/auth/api-keys/" + row + "/", session).status, 204);
  // The same two headers reached the role check above, so the changed messages can come only from
  // the revocation.
  EXPECT_EQ(ErrorText(s.Do("GET", "/api/v1/security-events/", basic)), "invalid api key");
  EXPECT_EQ(ErrorText(s.Do("GET", "/api/v1/security-events/", {{"Authorization", bearer}})), "invalid bearer token");
  EXPECT_EQ(s.Do("GET", "/api/v1/auth/api-keys/", session).body, "[]");

  // The exchange names no tenant: the platform log shows it (written in the background).
  json all;
  // Polls for about five seconds at most, 50 tries with 100 ms between them, and stops as soon as
  // the single event shows.
  for (int i = 0; i < 50; ++i) {
    // With exceptions turned off, a body that is not JSON gives a discarded value. The is_object
    // test then fails and the loop tries again, where value() on a non-object would throw.
    all = json::parse(s.Do("GET", "/api/v1/admin/security-events/?event_type=api_key_exchange", session).body,
                      nullptr, false);
    if (all.is_object() && all.value("total", 0) == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(all["total"], 1) << all.dump();
  // The details member holds JSON as a string, so the expected object is dumped before comparing.
  // An exact match also shows that the secret is not recorded there.
  const json want_details = {{"client_id", id}};
  EXPECT_EQ(all["items"][0]["details"], want_details.dump());
}

TEST_P(APIKeyE2E, FormEncodedSignInAndExchangeAndRefusedKeyBodies) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const probe::Headers form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The %40 has to be decoded to "@" for the sign-in to find the administrator. Wrapping the
  // second literal in std::string makes the + valid, since two literals cannot be added.
  probe::Reply in = s.Do("POST", "/api/v1/login/", form,
                         "email=ops%40example.com&password=" + std::string("Correct-Horse-9"));
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string sid = json::parse(in.body, nullptr, false).value("sessionid", "");
  // The session travels as a plain header instead of a cookie, and the JSON content type replaces
  // the form one for the key bodies below.
  const probe::Headers session = {{"sessionid", sid}, {"Content-Type", "application/json"}};

  // A past expiry and an overlong name are refused, and nothing is stored.
  struct Case {
    // The long name is 1 << 16 = 65536 characters, far over the limit of 200, while its other
    // members are valid, so only the length can be the cause.
    std::string body, error;
  } cases[] = {
      {R"({"name":"ci","scopes":["graph:read"],"expires_at":"2001-01-01T00:00:00Z"})",
       "expires_at must be in the future"},
      {R"({"name":")" + std::string(1 << 16, 'n') + R"(","scopes":["graph:read"]})",
       "name must be at most 200 characters"},
  };
  for (const auto& tc : cases) {
    probe::Reply r = s.Do("POST", "/api/v1/auth/api-keys/", session, tc.body);
    // The message is cut to 200 characters so that a reply echoing the huge name would not flood
    // the test log.
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
    EXPECT_EQ(ErrorText(r), tc.error);
  }
  // This has to run before the valid key below is created, after which the list would no longer be
  // empty.
  EXPECT_EQ(s.Do("GET", "/api/v1/auth/api-keys/", session).body, "[]");

  probe::Reply created = s.Do("POST", "/api/v1/auth/api-keys/", session,
                              R"({"name":"ci","scopes":["graph:read"],"expires_at":"2999-01-01T00:00:00Z"})");
  ASSERT_EQ(created.status, 201) << created.body;
  json key = json::parse(created.body);
  const std::string id = key["key_id"], secret = key["secret"];
  // Percent-encodes a form value: letters, digits and "-_.~" stay, and other bytes become % with
  // two hex digits. A "+" (0x2B) becomes "%2B"; sent raw, it would be read as a space.
  auto escape = [](const std::string& v) {
    std::string out;
    // Bytes are taken as unsigned because isalnum is undefined for negative values, which a signed
    // char would give from 0x80 up.
    for (unsigned char c : v) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        // Room for the percent sign, two digits and the terminating zero.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  };
  probe::Reply tok = s.Do("POST", "/api/v1/auth/token/", form,
                          "grant_type=client_credentials&client_id=" + escape(id) + "&client_secret=" + escape(secret));
  ASSERT_EQ(tok.status, 200) << tok.body;
  EXPECT_EQ(json::parse(tok.body)["token_type"], "Bearer");
  // The id and secret belong to no key, yet the reply speaks of the grant type, so that is checked
  // before the credentials.
  probe::Reply wrong = s.Do("POST", "/api/v1/auth/token/", form, "grant_type=password&client_id=x&client_secret=y");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(ErrorText(wrong), "unsupported grant_type \u2014 only client_credentials is supported");
}

// Basic credentials and the exchange stop when the key's creator is disabled.
TEST_P(APIKeyE2E, DisabledCreatorEndsBasicCredentials) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  probe::Reply created = s.Do("POST", "/api/v1/auth/api-keys/", SignIn(s),
                              R"({"name":"ci","scopes":["graph:read"]})");
  ASSERT_EQ(created.status, 201) << created.body;
  json key = json::parse(created.body);
  const std::string id = key["key_id"], secret = key["secret"];
  const probe::Headers basic = {{"Authorization", "Basic " + probe::Base64(id + ":" + secret)}};
  // Baseline: the key works while its creator is enabled, which ties the later refusal to the
  // update.
  EXPECT_EQ(ErrorText(s.Do("GET", "/api/v1/security-events/", basic)), "org_admin role required");

  // The change is made in the database and not through a route, so the key check has to notice the
  // creator's state by itself. The comparison (1=0) is a false value that both backends accept.
  s.Sql(std::string("UPDATE users SET enabled = (1=0) WHERE email = '") + kAdminEmail + "'");
  EXPECT_EQ(ErrorText(s.Do("GET", "/api/v1/security-events/", basic)), "invalid api key");
  EXPECT_EQ(s.Do("POST", "/api/v1/auth/token/", {{"Content-Type", "application/json"}},
                 json{{"grant_type", "client_credentials"}, {"client_id", id}, {"client_secret", secret}}.dump())
                .status,
            401);
}

// Every refused Basic credential counts against the client address; past 20 a
// minute the address gets no more secret comparisons, right secret or not.
TEST_P(APIKeyE2E, RefusedBasicCredentialsAreLimitedPerAddress) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  probe::Reply created = s.Do("POST", "/api/v1/auth/api-keys/", SignIn(s), R"({"name":"ci","scopes":["graph:read"]})");
  ASSERT_EQ(created.status, 201) << created.body;
  json key = json::parse(created.body);
  const std::string id = key["key_id"], secret = key["secret"];
  auto basic = [&](const std::string& user_pass) {
    return s.Do("GET", "/api/v1/security-events/", {{"Authorization", "Basic " + probe::Base64(user_pass)}});
  };
  // Even rounds send an unknown key and odd ones the real id with a wrong secret: i = 0 gives
  // "nq_unknown:x", i = 1 gives ":wrong1" after the id. The 20 refusals use up the allowance
  // exactly, and all of them still get the ordinary message.
  for (int i = 0; i < 20; ++i) {
    // Wrong secrets and unknown keys alike.
    EXPECT_EQ(ErrorText(basic(i % 2 ? id + ":wrong" + std::to_string(i) : "nq_unknown:x")), "invalid api key") << i;
  }
  for (const std::string& attempt : {id + ":wrong", id + ":" + secret}) {
    probe::Reply r = basic(attempt);
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(r.Header("retry-after"), "60");
    // The extra parentheses keep the commas inside the braces from being taken as separate macro
    // arguments.
    EXPECT_EQ(json::parse(r.body, nullptr, false),
              (json{{"error", "too many failed api key attempts \u2014 max 20 per minute"},
                    {"source", "nq-apikey-ip-limit"}}));
  }
  // A session from the same address is not held up by it.
  EXPECT_EQ(s.Do("GET", "/api/v1/security-events/?limit=1", SignIn(s)).status, 200);
  // The first refusal of the window is stored at once, the window's count when
  // it closes (stopping closes the open one).
  ASSERT_EQ(s.process().Stop(SIGTERM), 0);
  // The server has stopped by now, so the rows are read from the database directly. A second
  // matching row would add a line to the output and fail the comparison.
  EXPECT_EQ(s.Sql("SELECT request_path FROM security_events WHERE event_type = 'rate_limit_ip' AND details IS NULL"),
            "/api/v1/security-events/");
  EXPECT_EQ(s.Sql("SELECT count(*) FROM security_events WHERE event_type = 'rate_limit_ip' AND details IS NOT NULL"),
            "1");
}

TEST_P(APIKeyE2E, TokenExchangeIsUnderTheSignInLimiter) {
  BackendServer s(GetParam());
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  probe::Reply last;
  int admitted = 0;
  // An empty object is no valid exchange, so the limiter counts requests whether or not they could
  // succeed. Of the 61 sent, 60 get past it; with the last one refused, the boundary lies exactly
  // between the 60th and the 61st.
  for (int i = 0; i < 61; ++i) {
    last = s.Do("POST", "/api/v1/auth/token/", {{"Content-Type", "application/json"}}, "{}");
    if (last.status != 429) ++admitted;
  }
  EXPECT_EQ(admitted, 60);
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(last.Header("retry-after"), "60");
  EXPECT_EQ(json::parse(last.body),
            (json{{"error", "too many requests \u2014 sign-in rate limit: max 60 per minute"},
                  {"source", "nq-login-ip-limit"}}));
}

// The tenant's log as its administrator reads it: the events newest first with
// their members in a fixed order, then the total.
TEST_P(APIKeyE2E, TenantLogAnswersEventsInTheirFixedShape) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const probe::Headers session = SignIn(s);
  probe::Reply r;
  // The ordered variant keeps members as they arrive. Plain json sorts them by name, which would
  // hide the order under test.
  nlohmann::ordered_json log;
  for (int i = 0; i < 50; ++i) {  // sign-in events are written in the background
    r = s.Do("GET", "/api/v1/security-events/?limit=50", session);
    log = nlohmann::ordered_json::parse(r.body, nullptr, false);
    if (log.is_object() && log.value("total", 0) >= 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "application/json");
  ASSERT_GE(log.value("total", 0), 1) << r.body;
  // Dumping the parsed log must give back the body byte for byte, so the reply has to be compact,
  // without spaces or a trailing newline.
  EXPECT_EQ(log.dump(), r.body);
  std::vector<std::string> keys;
  for (const auto& [k, _] : log.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"events", "total"}));
  const auto& first = log["events"].at(0);
  keys.clear();
  for (const auto& [k, _] : first.items()) keys.push_back(k);
  // Fatal on purpose: the range of four names and back() below need that many keys. Only the first
  // four names and the last are fixed; those between may change.
  ASSERT_GE(keys.size(), 8u) << first.dump();
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
            (std::vector<std::string>{"id", "event_type", "severity", "outcome"}));
  EXPECT_EQ(keys.back(), "created_at");
  // Events come newest first, and the sign-in at the top of this test is the latest one expected.
  EXPECT_EQ(first["event_type"], "login_success") << first.dump();
}

// Runs every test above once per backend. The lambda uses the backend name as the suffix of the
// test name, so a new value must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Backends, APIKeyE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
