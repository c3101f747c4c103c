// The own profile against the real nqdb: reading it with its flags, changing
// names, currency and address, the password, the preferences object, and the
// payout account against a fake payment provider.
#include "../clients/fake_server.h"
#include "e2e_session.h"

#include <nlohmann/json.hpp>


namespace nq::e2e {
namespace {

using nlohmann::json;

// Drives a running backend over HTTP as a signed-in user and cross-checks the replies against rows
// read straight from its database. Each test starts its own BackendServer for the backend named by
// the parameter and passes the headers from SignIn to its requests. The steps inside a test build
// on one another: refused requests come first and must leave no trace, then accepted ones change
// state that later steps read back. Row counts and request counts are therefore running totals,
// and inserting or moving a step changes the numbers expected after it.
class ProfileE2E : public BackendTest {};

TEST_P(ProfileE2E, ReadAndUpdateProfile) {
  BackendServer s(GetParam(), {"--test"});
  // Fatal on purpose, since no later step can work without a running server; the process's stderr
  // is printed to show why it did not start.
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  // A second user of the same tenant, for the taken-address case.
  s.Sql("INSERT INTO users (id, created_at, updated_at, email, username, first_name, last_name, password, enabled, "
        "session_expire, user_tenant) SELECT '6f1c8a52-4a55-4b1e-9d3a-0c2f7f1e9b01', created_at, updated_at, "
        "'taken@example.com', 'taken', '', '', password, enabled, session_expire, user_tenant FROM users WHERE "
        "email = 'ops@example.com'");
  const probe::Headers h = SignIn(s);

  probe::Reply r = s.Do("GET", "/api/v1/profile/", h);
  ASSERT_EQ(r.status, 200) << r.body;
  json p = json::parse(r.body);
  EXPECT_EQ(p["email"], kAdminEmail);
  // The record is checked for absent keys as well as present ones, so a password or session id
  // that leaks into the reply fails the test.
  EXPECT_FALSE(p.contains("password"));
  EXPECT_FALSE(p.contains("session_id"));
  EXPECT_TRUE(p["edges"].contains("tenant"));
  EXPECT_TRUE(p["caps"].is_object());
  EXPECT_TRUE(p["operator_config_summary"].contains("stripe_configured"));

  // The address cases climb one check at a time: malformed address, missing password, wrong
  // password, and finally a valid request that collides with the second user. Only that last one
  // gets as far as the 409, so it needs the row inserted above.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"preferred_currency":"usd"})", 400, "invalid preferred_currency"},
      {R"({"password":"x"})", 400, "failed to parse profile"},
      {R"({"no_such_field":1})", 400, "failed to parse profile"},
      {R"({"first_name":7})", 400, "failed to parse profile"},
      {"", 400, "failed to parse profile"},
      {R"({"email":"not-an-address","current_password":"Correct-Horse-9"})", 400, "invalid email"},
      {R"({"email":"new@example.com"})", 400, "current_password is required to change email"},
      {R"({"email":"new@example.com","current_password":"wrong-password"})", 401, "current password is incorrect"},
      {R"({"email":"taken@example.com","current_password":"Correct-Horse-9"})", 409, "failed to update profile"},
  };
  for (const auto& tc : cases) {
    probe::Reply got = s.Do("PUT", "/api/v1/profile/", h, tc.body);
    EXPECT_EQ(got.status, tc.status) << tc.body << " -> " << got.body;
    EXPECT_EQ(ErrorText(got), tc.error) << tc.body;
  }
  // Nine refused updates must leave no audit row. This has to run before the first accepted
  // update, because the count covers the whole table.
  EXPECT_EQ(s.Sql("SELECT count(*) FROM audit_logs WHERE resource_type = 'Profile'"), "0");

  // Keys of the record that the route does not use are accepted and change
  // nothing; a left-out address stays, a left-out last name becomes empty.
  r = s.Do("PUT", "/api/v1/profile/", h,
           R"({"first_name":"Ada","display_name":"ada","preferred_currency":"EUR","role_type":"researcher","enabled":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  p = json::parse(r.body);
  EXPECT_EQ(p["email"], kAdminEmail);
  EXPECT_EQ(p["first_name"], "Ada");
  EXPECT_EQ(p["display_name"], "ada");
  EXPECT_EQ(p["preferred_currency"], "EUR");
  // The body above sent "researcher", yet the role is still "operator": a user cannot change their
  // own role through this route, even though the key is accepted.
  EXPECT_EQ(p["role_type"], "operator");
  r = s.Do("PUT", "/api/v1/profile/", h, R"({"last_name":"L"})");
  p = json::parse(r.body);
  EXPECT_EQ(p["display_name"], "ada");
  EXPECT_EQ(p["preferred_currency"], "EUR");
  // The second update left out first_name, so "Ada" is cleared, and an empty name is dropped from
  // the reply instead of being sent as an empty string. Display name and currency behave
  // differently and keep their values when left out.
  EXPECT_FALSE(p.contains("first_name"));
  EXPECT_EQ(s.Sql("SELECT count(*) FROM audit_logs WHERE resource_type = 'Profile'"), "2");

  // A confirmed change of address: signing in takes the new one at once.
  r = s.Do("PUT", "/api/v1/profile/", h, R"({"email":"ada@example.com","current_password":"Correct-Horse-9"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The session opened under the old address must survive the change; only new sign-ins are
  // affected.
  EXPECT_EQ(s.Do("GET", "/api/v1/profile/", h).status, 200);
  EXPECT_EQ(LogIn(s, kAdminEmail, kAdminPassword).status, 401);
  EXPECT_EQ(LogIn(s, "ada@example.com", kAdminPassword).status, 200);
  // Declared outside the lambda so that the last value polled is still there for the final check,
  // which then reports the actual count if the event never appears.
  std::string events;
  Eventually([&] {
    events = s.Sql("SELECT count(*) FROM security_events WHERE event_type = 'email_changed'");
    return events == "1";
  });
  EXPECT_EQ(events, "1");
}

TEST_P(ProfileE2E, PasswordPreferencesAndKeyCallers) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const probe::Headers h = SignIn(s);

  // The lengths sit around the limits: 7 characters is refused and 8 is accepted further down,
  // while 73 passes the minimum but fails in hashing and so gives 500, not 400. The third case has
  // a valid new password, which leaves the wrong current one as the only reason for its 401.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"current_password":"Correct-Horse-9"})", 400, "current_password and new_password are required"},
      {R"({"current_password":"Correct-Horse-9","new_password":"1234567"})", 400,
       "new_password must be at least 8 characters"},
      {R"({"current_password":"wrong","new_password":"12345678"})", 401, "current password is incorrect"},
      {R"({"current_password":"Correct-Horse-9","new_password":")" + std::string(73, 'p') + R"("})", 500,
       "failed to hash password"},
  };
  for (const auto& tc : cases) {
    probe::Reply got = s.Do("PUT", "/api/v1/profile/password/", h, tc.body);
    EXPECT_EQ(got.status, tc.status) << got.body;
    EXPECT_EQ(ErrorText(got), tc.error);
  }
  EXPECT_EQ(s.Sql("SELECT count(*) FROM audit_logs WHERE resource_type = 'Password'"), "0");
  probe::Reply r = s.Do("PUT", "/api/v1/profile/password/", h,
                        R"({"current_password":"Correct-Horse-9","new_password":"12345678"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["message"], "password updated");
  EXPECT_EQ(s.Do("GET", "/api/v1/profile/", h).status, 200);  // this session goes on
  EXPECT_EQ(LogIn(s, kAdminEmail, kAdminPassword).status, 401);
  EXPECT_EQ(LogIn(s, kAdminEmail, "12345678").status, 200);
  EXPECT_EQ(s.Sql("SELECT count(*) FROM audit_logs WHERE resource_type = 'Password'"), "1");

  // Preferences: the defaults, then a merge that keeps a key of the client's own.
  const json defaults = {{"email_notifications", true}, {"bounty_alerts", true}, {"submission_updates", true},
                         {"intel_digest", false}, {"notify_insight_activity", false}};
  // Takes the session value from the first header, so it relies on SignIn putting that one first.
  const probe::Headers h2 = {{"sessionid", h[0].second}, {"Content-Type", "application/json"}};
  r = s.Do("GET", "/api/v1/profile/preferences/", h2);
  ASSERT_EQ(r.status, 200) << r.body;
  // Compares the whole object, so a preference added to or removed from the defaults fails here
  // until the list above is changed too.
  EXPECT_EQ(json::parse(r.body), defaults);
  r = s.Do("PUT", "/api/v1/profile/preferences/", h2, R"({"intel_digest":true,"theme":"dark"})");
  ASSERT_EQ(r.status, 200) << r.body;
  json want = defaults;
  want["intel_digest"] = true;
  want["theme"] = "dark";
  EXPECT_EQ(json::parse(r.body), want);
  // Reading again shows that the merged object was stored and not just echoed by the update.
  EXPECT_EQ(json::parse(s.Do("GET", "/api/v1/profile/preferences/", h2).body), want);
  // An array is valid JSON but not an object, so there are no keys to merge and it is refused.
  r = s.Do("PUT", "/api/v1/profile/preferences/", h2, "[1,2]");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorText(r), "invalid request body");

  // An API key stands for a program, not for its creator's own account.
  r = s.Do("POST", "/api/v1/auth/api-keys/", h2, R"({"name":"ci","scopes":["graph:read"]})");
  ASSERT_EQ(r.status, 201) << r.body;
  json key = json::parse(r.body);
  // These headers carry the key pair alone, without the session, so the refusals below are decided
  // by the key. The expected status is 403, not 401.
  const probe::Headers basic = {
      {"Authorization", "Basic " + probe::Base64(key["key_id"].get<std::string>() + ":" + key["secret"].get<std::string>())}};
  for (const char* path : {"/api/v1/profile/", "/api/v1/profile/preferences/", "/api/v1/notifications/inbox/",
                           "/api/v1/follows/"}) {
    r = s.Do("GET", path, basic);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(ErrorText(r), "api keys cannot use this route") << path;
  }
}

TEST_P(ProfileE2E, PayoutAccountOnboardingAgainstFakeProvider) {
  // Declared before the backend because its address goes into the backend's environment. Being
  // destroyed in reverse order, the backend also goes away first and never outlives its provider.
  nq::testing::FakeServer stripe;
  stripe.On("POST", "/v1/accounts", {200, R"({"id":"acct_e2e","object":"account","type":"express"})"});
  stripe.On("POST", "/v1/account_links", {200, R"({"object":"account_link","url":"https://connect.example/onb"})"});
  stripe.On("GET", "/v1/accounts/acct_e2e",
            {200, R"({"id":"acct_e2e","charges_enabled":true,"payouts_enabled":false,"details_submitted":true})"});
  BackendServer s(GetParam(), {"--test"}, {{"NQDB_STRIPE_BASE_URL", stripe.Base()}});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  probe::Headers h = SignIn(s);

  // Not configured: connect refuses, status says so without asking anyone.
  probe::Reply r = s.Do("POST", "/api/v1/profile/stripe/connect/", h);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(ErrorText(r), "Stripe is not configured on this server");
  r = s.Do("GET", "/api/v1/profile/stripe/status/", h);
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas would otherwise split the macro's arguments.
  EXPECT_EQ(json::parse(r.body),
            (json{{"account_id", ""}, {"connected", false}, {"ready", false}, {"stripe_configured", false}}));

  r = s.Do("PUT", "/api/v1/admin/config/", h, R"({"stripe_secret_key":"sk_test_e2e"})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(s.Restart()) << s.process().Stderr();
  h = SignIn(s);
  // Covers everything so far, including the refused connect and the first status call: none of it
  // reached the provider.
  EXPECT_TRUE(stripe.Requests().empty());

  r = s.Do("GET", "/api/v1/profile/stripe/status/", h);
  EXPECT_EQ(json::parse(r.body)["stripe_configured"], true);
  EXPECT_TRUE(stripe.Requests().empty());  // no account: nothing to ask

  struct Case {
    std::string body;
    std::string error;
  } bad[] = {{R"({"unknown":1})", "unknown field \"unknown\" \u2014 this endpoint does not accept it; it would previously have been ignored silently"}, {R"({"return_url":5})", ""}};
  // The error text is compared only for cases that give one; for the wrongly typed return_url the
  // status alone is checked.
  for (const auto& tc : bad) {
    r = s.Do("POST", "/api/v1/profile/stripe/connect/", h, tc.body);
    EXPECT_EQ(r.status, 400) << r.body;
    if (!tc.error.empty()) {
      EXPECT_EQ(ErrorText(r), tc.error);
    }
  }

  // No body, no Origin: the default return and refresh addresses share the
  // fallback origin.
  r = s.Do("POST", "/api/v1/profile/stripe/connect/", h);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), (json{{"account_id", "acct_e2e"}, {"onboarding_url", "https://connect.example/onb"}}));
  auto seen = stripe.Requests();
  // One request creates the account and one creates the link. The total also proves that the two
  // refused bodies above sent nothing, and the fatal check protects the indexing that follows.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "Bearer sk_test_e2e");
  // Returns a visible marker for a missing field, so a failure tells it apart from a field sent
  // empty.
  auto form = [](const nq::testing::FakeServer::Seen& q, const std::string& k) {
    for (const auto& [key, v] : q.Form()) if (key == k) return v;
    return std::string("<absent>");
  };
  EXPECT_EQ(form(seen[0], "email"), kAdminEmail);
  const std::string ret = form(seen[1], "return_url"), refresh = form(seen[1], "refresh_url");
  ASSERT_TRUE(ret.ends_with("/profile?connect=done")) << ret;
  ASSERT_TRUE(refresh.ends_with("/profile?connect=refresh")) << refresh;
  // Cuts the suffixes, 21 and 24 characters long, and compares what is left. With an origin of 19
  // characters the addresses are 40 and 43 long, and both cuts leave 19. The fatal suffix checks
  // above must stay, as a shorter string would make the unsigned subtraction wrap around.
  EXPECT_EQ(ret.substr(0, ret.size() - 21), refresh.substr(0, refresh.size() - 24));

  // A second call reuses the account; a given return URL goes as it is, the
  // refresh URL follows the Origin.
  probe::Headers with_origin = h;
  // Added to a copy, so the status calls below still go out without an Origin.
  with_origin.push_back({"Origin", "https://app.example"});
  r = s.Do("POST", "/api/v1/profile/stripe/connect/", with_origin, R"({"return_url":"https://x.example/back"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["account_id"], "acct_e2e");
  seen = stripe.Requests();
  // Only one request more than before: the link is new, but no second account was created.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].target, "/v1/account_links");
  EXPECT_EQ(form(seen[2], "return_url"), "https://x.example/back");
  EXPECT_EQ(form(seen[2], "refresh_url"), "https://app.example/profile?connect=refresh");

  // Details submitted but payouts not enabled: not ready, nothing stored.
  r = s.Do("GET", "/api/v1/profile/stripe/status/", h);
  EXPECT_EQ(json::parse(r.body),
            (json{{"account_id", "acct_e2e"}, {"connected", true}, {"ready", false}, {"stripe_configured", true}}));
  // Replaces the earlier reply for the same path. Only payouts_enabled differs, so the change of
  // ready from false to true hangs on that flag, and it also shows that a not-ready account is
  // asked about again.
  stripe.On("GET", "/v1/accounts/acct_e2e",
            {200, R"({"id":"acct_e2e","charges_enabled":true,"payouts_enabled":true,"details_submitted":true})"});
  r = s.Do("GET", "/api/v1/profile/stripe/status/", h);
  EXPECT_EQ(json::parse(r.body)["ready"], true);
  // Taken after the first ready answer, so the next status call must leave the total unchanged.
  const std::size_t asked = stripe.Requests().size();
  r = s.Do("GET", "/api/v1/profile/stripe/status/", h);
  EXPECT_EQ(json::parse(r.body)["ready"], true);
  EXPECT_EQ(stripe.Requests().size(), asked);  // a ready account is not asked again
}

// Runs each test once per backend, six runs in all. The expectations are shared, so both databases
// must give the same statuses, texts and counts.
INSTANTIATE_TEST_SUITE_P(Backends, ProfileE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
