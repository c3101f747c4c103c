// Second factors and Google sign-in against the real nqdb, on SQLite and
// PostgreSQL: the authenticator app from set-up to sign-in and switch-off,
// WebAuthn registration and sign-in with a software authenticator, and the
// Google callback against a fake provider on loopback.
#include "clients/fake_server.h"
#include "e2e_session.h"
#include "webauthn/soft_authenticator.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <thread>

namespace nq::e2e {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace wa = nq::webauthn::testing;


// Gathers five bits per character and emits a byte whenever eight are there. "MZXW6" gives 25
// bits, so "foo" and one spare bit, which is dropped. Lower case, '=' padding and spaces give
// nullopt; an empty string gives an empty result.
std::optional<std::string> Base32Decode(const std::string& s) {
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (char ch : s) {
    // Letters stand for 0 to 25 and the digits 2 to 7 for 26 to 31, so '2' is 26.
    int v = ch >= 'A' && ch <= 'Z' ? ch - 'A' : ch >= '2' && ch <= '7' ? ch - '2' + 26 : -1;
    if (v < 0) return std::nullopt;
    // The buffer is never masked: bits already emitted move up and fall off the unsigned 32-bit
    // value, and the 0xff below cuts out the current byte. At most 12 bits are pending at once.
    buf = (buf << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xff);
    }
  }
  return out;
}

// The offset counts time steps from the current one: -1 is the step before, 1 the next. The secret
// must be valid Base32, since the decoded optional is dereferenced unchecked.
std::string TOTP(const std::string& secret_b32, int64_t step_offset = 0) {
  return TOTPCode(*Base32Decode(secret_b32), step_offset);
}

// The code of the step before the current one is accepted only while the
// server is still in the current step: before a test switches the
// authenticator on with it, it waits for a step with some seconds left, so
// that the step cannot turn between the code and its check.
void WaitForRoomInTheStep() {
  using namespace std::chrono;
  const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Milliseconds left in the current 30-second step. At 27,000 ms into it 3,000 are left, which is
  // under 5,000, so the wait is 3,100 ms and ends just inside the next step.
  const int64_t left = 30000 - now % 30000;
  if (left < 5000) std::this_thread::sleep_for(milliseconds(left + 100));
}

// The "name=value" of the session cookie a sign-in set.
std::string SessionCookie(const probe::Reply& r) {
  // A reply may set several cookies, each in its own header, so the whole range is walked rather
  // than one header read.
  auto [b, e] = r.headers.equal_range("set-cookie");
  for (auto it = b; it != e; ++it) {
    std::string c = it->second.substr(0, it->second.find(';'));
    // Skips the refresh token and cookies with an empty value, which is how a cookie is cleared.
    // What is returned can go straight into a Cookie header.
    if (c.rfind("refresh_token=", 0) != 0 && c.find('=') + 1 < c.size()) return c;
  }
  // An empty result means no session was set, which the tests use to tell a completed sign-in from
  // one that was not.
  return "";
}

// Returns the value alone, without the name, from the first cookie of that name. For "a=b; Path=/"
// and the name "a" it takes one character from position 2, "b"; with no ';' the length wraps to a
// huge number and the rest of the header is taken.
std::string CookieValue(const probe::Reply& r, const std::string& name) {
  auto [b, e] = r.headers.equal_range("set-cookie");
  for (auto it = b; it != e; ++it) {
    if (it->second.rfind(name + "=", 0) == 0) {
      return it->second.substr(name.size() + 1, it->second.find(';') - name.size() - 1);
    }
  }
  return "";
}

// Each test starts its own server, since switching factors on, locking the account and changing
// the configuration would spill into other tests. The helpers are static and take the server and
// the cookie explicitly.
class SecondFactorE2E : public BackendTest {
 protected:
  // PostgreSQL runs as a hosted deployment, where WebAuthn needs the public URL.
  static std::vector<std::string> Args(const std::string& backend) {
    std::vector<std::string> a = {"--test"};
    // This URL and the one in Origin must stay the same, or the software authenticator would sign
    // for an origin the server does not expect.
    if (backend == "postgres") a.insert(a.end(), {"--public-url", "http://localhost:7777"});
    return a;
  }
  // On SQLite no public URL is passed, so the origin is localhost with the port the server listens
  // on.
  static std::string Origin(const BackendServer& s, const std::string& backend) {
    return backend == "postgres" ? "http://localhost:7777" : "http://localhost:" + std::to_string(s.port());
  }
  static probe::Reply Call(const BackendServer& s, const std::string& cookie, const std::string& method,
                           const std::string& path, const std::string& body = "") {
    probe::Headers h = {{"Cookie", cookie}};
    // Content-Type is sent only with a body, so calls such as the first TOTP set-up go out with
    // neither.
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    return s.Do(method, path, h, body);
  }
};

// The steps build on each other: set-up, switch-on, an unfinished replacement, sign-ins with app
// and recovery codes, then switch-off. Moving one changes which codes are already spent for those
// after it.
TEST_P(SecondFactorE2E, AuthenticatorSetUpSignInRecoveryAndSwitchOff) {
  BackendServer s(GetParam(), Args(GetParam()));
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const std::string sid = SessionCookie(LogIn(s));
  ASSERT_FALSE(sid.empty());

  EXPECT_EQ(json::parse(Call(s, sid, "GET", "/api/v1/profile/mfa/status/").body),
            json::parse(R"({"mfa_enabled":false,"methods":[]})"));
  EXPECT_EQ(ErrorText(Call(s, sid, "POST", "/api/v1/profile/mfa/totp/verify/", R"({"code":"123456"})")),
            "no TOTP setup in progress \u2014 call /profile/mfa/totp/setup first");

  probe::Reply setup = Call(s, sid, "POST", "/api/v1/profile/mfa/totp/setup/");
  ASSERT_EQ(setup.status, 200) << setup.body;
  json sj = json::parse(setup.body);
  const std::string secret = sj["secret"];
  // 32 Base32 characters carry 160 bits, a secret of 20 bytes.
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(sj["qr"].get<std::string>().rfind("iVBORw0KGgo", 0), 0u) << "a PNG in standard base64";
  // Reads the column from the database itself, as no route would show how the secret is stored.
  EXPECT_EQ(s.Sql("SELECT totp_secret FROM users WHERE email = '" + std::string(kAdminEmail) + "'").find(secret),
            std::string::npos)
      << "the secret is stored sealed";

  // A refused code does not end the set-up: the next call verifies against the same secret.
  EXPECT_EQ(ErrorText(Call(s, sid, "POST", "/api/v1/profile/mfa/totp/verify/", R"({"code":"12345"})")), "invalid code");
  WaitForRoomInTheStep();
  // The code of the previous step is used here because the switch-on spends its step, which leaves
  // the current step's code for the sign-in below. The blanks around it check that the server
  // trims the input.
  probe::Reply on = Call(s, sid, "POST", "/api/v1/profile/mfa/totp/verify/",
                         json{{"code", " " + TOTP(secret, -1) + " "}}.dump());
  ASSERT_EQ(on.status, 200) << on.body;
  std::vector<std::string> codes = json::parse(on.body)["recovery_codes"];
  ASSERT_EQ(codes.size(), 10u);

  // Replacing the authenticator while it is on needs the password and keeps
  // the old secret until the new one is verified.
  EXPECT_EQ(ErrorText(Call(s, sid, "POST", "/api/v1/profile/mfa/totp/setup/")), "password is required");
  // This second set-up is never verified, so the sign-in below must still work with the first
  // secret.
  probe::Reply again = Call(s, sid, "POST", "/api/v1/profile/mfa/totp/setup/", json{{"password", kAdminPassword}}.dump());
  ASSERT_EQ(again.status, 200) << again.body;

  // Sign-in: the challenge, then a code of the old secret.
  auto challenge = [&] { return json::parse(LogIn(s).body)["mfa_token"].get<std::string>(); };
  // The token is a parameter so that several codes can be tried on one challenge.
  auto second = [&](const std::string& token, const std::string& code) {
    return s.Do("POST", "/api/v1/login/mfa/", {{"Content-Type", "application/json"}},
                json{{"mfa_token", token}, {"code", code}}.dump());
  };
  EXPECT_EQ(second(challenge(), TOTP(secret)).status, 200);
  // A recovery code works once; upper case is another code.
  const std::string t1 = challenge();
  EXPECT_EQ(second(t1, codes[0]).status, 200);
  // This one challenge takes the refused codes and then a good one, which shows that a wrong code
  // does not use it up.
  const std::string t2 = challenge();
  EXPECT_EQ(ErrorText(second(t2, codes[0])), "invalid MFA code");
  std::string upper = codes[1];
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A code without letters is its own upper case; sending it here would spend codes[1] before the
  // check that needs it.
  if (upper != codes[1]) {
    EXPECT_EQ(ErrorText(second(t2, upper)), "invalid MFA code");
  }
  EXPECT_EQ(second(t2, codes[1]).status, 200);

  EXPECT_EQ(json::parse(Call(s, sid, "GET", "/api/v1/profile/mfa/status/").body)["methods"], json::array({"totp"}));
  EXPECT_EQ(ErrorText(Call(s, sid, "DELETE", "/api/v1/profile/mfa/totp/", R"({"password":"wrong"})")),
            "invalid password");
  probe::Reply off = Call(s, sid, "DELETE", "/api/v1/profile/mfa/totp/", json{{"password", kAdminPassword}}.dump());
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(LogIn(s).status, 200);
  // The default covers an answer that has no mfa_required at all: both a missing key and false
  // mean that the password was enough.
  EXPECT_NE(json::parse(LogIn(s).body).value("mfa_required", false), true);
  // Just the two changes that took effect are logged under this resource type. The unfinished
  // replacement and the refused switch-off leave no row.
  EXPECT_EQ(s.Sql("SELECT action FROM audit_logs WHERE resource_type = 'User' ORDER BY created_at"),
            "enable_totp\ndisable_totp");
}

// An authenticator code signs in once: its time step, and every earlier one,
// is spent (also by the code that switched the authenticator on). Wrong codes
// count per account across challenges, so new password steps buy no guesses.
TEST_P(SecondFactorE2E, AuthenticatorCodesSignInOnceAndWrongCodesLockTheAccount) {
  BackendServer s(GetParam(), Args(GetParam()));
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const std::string sid = SessionCookie(LogIn(s));
  probe::Reply setup = Call(s, sid, "POST", "/api/v1/profile/mfa/totp/setup/");
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::string secret = json::parse(setup.body)["secret"];
  WaitForRoomInTheStep();
  // Kept in a variable because the same code is sent again below to show that it is spent.
  const std::string enrolled = TOTP(secret, -1);
  probe::Reply on = Call(s, sid, "POST", "/api/v1/profile/mfa/totp/verify/", json{{"code", enrolled}}.dump());
  ASSERT_EQ(on.status, 200) << on.body;
  const std::vector<std::string> recovery = json::parse(on.body)["recovery_codes"];

  // An answer without a token gives an empty string here rather than an exception.
  auto challenge = [&] { return json::parse(LogIn(s).body).value("mfa_token", ""); };
  // Each call signs in with the password first, so a refusal comes from the code and not from a
  // challenge already used.
  auto second = [&](const std::string& code) {
    return s.Do("POST", "/api/v1/login/mfa/", {{"Content-Type", "application/json"}},
                json{{"mfa_token", challenge()}, {"code", code}}.dump());
  };
  EXPECT_EQ(ErrorText(second(enrolled)), "invalid MFA code") << "spent by the switch-on";
  // Computed once, so that the replays send the same code even if the step turns in between.
  const std::string now = TOTP(secret);
  EXPECT_EQ(second(now).status, 200);
  EXPECT_EQ(ErrorText(second(now)), "invalid MFA code") << "the same code again";
  // A code one step ahead is accepted and spends the steps up to its own, so the current step's
  // code is then refused as an earlier one.
  EXPECT_EQ(second(TOTP(secret, 1)).status, 200);
  EXPECT_EQ(ErrorText(second(now)), "invalid MFA code") << "an earlier step";

  // Three wrong codes so far. Five more void a challenge, two more on the
  // next one make ten; then even a good recovery code on a fresh challenge is
  // turned away.
  for (int wrong : {5, 2}) {
    // Taken once per round, so all wrong codes of the round fall on one challenge. Successful
    // sign-ins in between do not clear the account's count: 3 + 5 + 2 makes the ten.
    const std::string token = challenge();
    for (int i = 0; i < wrong; ++i) {
      probe::Reply r = s.Do("POST", "/api/v1/login/mfa/", {{"Content-Type", "application/json"}},
                            json{{"mfa_token", token}, {"code", "000000"}}.dump());
      EXPECT_EQ(ErrorText(r), "invalid MFA code") << wrong << " " << i;
    }
  }
  // This recovery code has not been used, so the refusal comes from the account's lock alone.
  probe::Reply locked = second(recovery[0]);
  EXPECT_EQ(locked.status, 429) << locked.body;
  EXPECT_EQ(locked.Header("retry-after"), "900");
  // Parsing without exceptions turns a body that is not JSON into a failed comparison that the
  // test can report.
  EXPECT_EQ(json::parse(locked.body, nullptr, false),
            json::parse(R"({"error":"too many wrong second-factor codes — try again later",)"
                        R"("source":"nq-mfa-account-limit"})"));
  // Refusals are stored per window; stopping stores the open one.
  ASSERT_EQ(s.process().Stop(SIGTERM), 0);
  // The query works with the server stopped because it reads the database directly. The result
  // must be the address alone, so a second refusal row would fail the test.
  EXPECT_EQ(s.Sql("SELECT actor_email FROM security_events WHERE event_type = 'rate_limit_account'"), kAdminEmail);
}

TEST_P(SecondFactorE2E, WebAuthnRegisterAndSignIn) {
  BackendServer s(GetParam(), Args(GetParam()));
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const std::string origin = Origin(s, GetParam());
  const std::string sid = SessionCookie(LogIn(s));

  std::vector<wa::SoftAuthenticator> keys;
  keys.emplace_back(-7, origin);
  keys.emplace_back(-257, origin);
  // Matched to the keys by index, so a further key needs a further format here.
  const wa::Format formats[] = {wa::Format::kPackedSelf, wa::Format::kNone};
  for (size_t i = 0; i < keys.size(); ++i) {
    // Each registration needs its own begin call: the authenticator answers the options that this
    // reply carries.
    probe::Reply begun = Call(s, sid, "POST", "/api/v1/profile/mfa/webauthn/register/begin/");
    ASSERT_EQ(begun.status, 200) << begun.body;
    std::string body = keys[i].Register(ordered_json::parse(begun.body), formats[i]);
    probe::Reply done = Call(s, sid, "POST", "/api/v1/profile/mfa/webauthn/register/finish/?name=key" +
                                                 std::to_string(i), body);
    ASSERT_EQ(done.status, 201) << done.body;
    EXPECT_EQ(json::parse(done.body).contains("recovery_codes"), i == 0) << "codes come with the first credential";
  }
  // Kept for the end of the test, where the first listed credential is deleted by its id.
  json listed = json::parse(Call(s, sid, "GET", "/api/v1/profile/mfa/webauthn/credentials/").body)["credentials"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["created_at"].get<std::string>().back(), 'Z');

  // Hands back the options as the reply and the challenge token through the pointer, since
  // finishing needs both.
  auto begin_login = [&](std::string* token) {
    probe::Reply in = LogIn(s);
    *token = json::parse(in.body)["mfa_token"];
    return s.Do("POST", "/api/v1/login/mfa/webauthn/begin/", {{"Content-Type", "application/json"}},
                json{{"mfa_token", *token}}.dump());
  };
  // The token travels in the query because the body is the authenticator's answer.
  auto finish = [&](const std::string& token, const std::string& body) {
    return s.Do("POST", "/api/v1/login/mfa/webauthn/finish/?mfa_token=" + token,
                {{"Content-Type", "application/json"}}, body);
  };
  // By reference, because an authenticator carries its signature counter from one sign-in to the
  // next and the checks below go on with keys[0].
  for (auto& key : keys) {
    std::string token;
    probe::Reply opts = begin_login(&token);
    ASSERT_EQ(opts.status, 200) << opts.body;
    probe::Reply ok = finish(token, key.Assert(ordered_json::parse(opts.body)));
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_FALSE(SessionCookie(ok).empty());
    // A fresh assertion over the same options is still refused, as the successful sign-in has used
    // up the challenge.
    EXPECT_EQ(ErrorText(finish(token, key.Assert(ordered_json::parse(opts.body)))), "invalid or expired MFA challenge");
  }

  // A wrong origin, then a counter that did not grow (a cloned key).
  std::string token;
  // One token and one set of options serve the three attempts that follow: two refusals, then a
  // success.
  probe::Reply opts = begin_login(&token);
  wa::Tweaks evil;
  evil.origin = "https://evil.example";
  EXPECT_EQ(ErrorText(finish(token, keys[0].Assert(ordered_json::parse(opts.body), evil))),
            "WebAuthn verification failed");
  // With advancing off the authenticator reports 1 again, equal to the stored value, and a counter
  // has to grow.
  keys[0].advance_counter = false;
  keys[0].counter = 1;  // what the server stored at the first sign-in
  EXPECT_EQ(ErrorText(finish(token, keys[0].Assert(ordered_json::parse(opts.body)))), "WebAuthn verification failed");
  keys[0].advance_counter = true;
  EXPECT_EQ(finish(token, keys[0].Assert(ordered_json::parse(opts.body))).status, 200)
      << "a refusal leaves the ceremony and the challenge for a retry";

  // Deleting needs the password, then the credential id.
  const std::string id = listed[0]["id"];
  // The id is not a valid one either, yet the answer names the password, which shows that it is
  // checked first.
  EXPECT_EQ(ErrorText(Call(s, sid, "DELETE", "/api/v1/profile/mfa/webauthn/credentials/nope/", R"({"password":"x"})")),
            "invalid password");
  // Well formed but registered to nobody: with the right password the lookup is reached and finds
  // nothing.
  EXPECT_EQ(ErrorText(Call(s, sid, "DELETE", "/api/v1/profile/mfa/webauthn/credentials/7d1f3c2a-0000-4000-8000-0000000000ff/",
                         json{{"password", kAdminPassword}}.dump())),
            "credential not found");
  EXPECT_EQ(Call(s, sid, "DELETE", "/api/v1/profile/mfa/webauthn/credentials/" + id + "/",
                 json{{"password", kAdminPassword}}.dump())
                .status,
            200);
}

TEST_P(SecondFactorE2E, GoogleSignIn) {
  // Declared before the backend so that its address is known for the environment, and so that it
  // is destroyed after the server that calls it.
  testing::FakeServer google;
  google.On("POST", "/token", {200, R"({"access_token":"ya29.tok","token_type":"Bearer"})"});
  BackendServer s(GetParam(), Args(GetParam()),
                  {{"NQDB_GOOGLE_AUTH_URL", google.Base() + "/auth"},
                   {"NQDB_GOOGLE_TOKEN_URL", google.Base() + "/token"},
                   {"NQDB_GOOGLE_USERINFO_URL", google.Base() + "/userinfo"}});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  EXPECT_EQ(ErrorText(s.Do("GET", "/api/v1/auth/google/start")),
            "Sign in with Google is not configured by the administrator");
  const std::string sid = SessionCookie(LogIn(s));
  // Saved through the admin route while the server runs; the start calls below must pick it up
  // without a restart.
  probe::Reply put = Call(s, sid, "PUT", "/api/v1/admin/config/",
                          json{{"google_client_id", "client-1"}, {"google_client_secret", "s3cr3t"}}.dump());
  ASSERT_EQ(put.status, 200) << put.body;

  // Begins the flow as a browser would and returns the state from the cookie, which the callback
  // has to match with the one in its query.
  auto start = [&] {
    probe::Reply r = s.Do("GET", "/api/v1/auth/google/start");
    EXPECT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.Header("location").rfind(google.Base() + "/auth?access_type=online&client_id=client-1&", 0), 0u);
    return CookieValue(r, "nq_google_oauth_state");
  };
  // The cookie's state and the query's state are separate parameters so that a mismatch can be
  // sent.
  auto callback = [&](const std::string& state, const std::string& query_state) {
    auto t0 = std::chrono::steady_clock::now();
    probe::Reply r = s.Do("GET", "/api/v1/auth/google/callback?code=abc&state=" + query_state,
                          {{"Cookie", "nq_google_oauth_state=" + state}});
    // The lower bound holds for refusals and for the successful sign-in alike. The steady clock
    // keeps a change of system time from disturbing it.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(340));
    return r;
  };
  std::string state = start();
  ASSERT_EQ(state.size(), 32u);
  // The state shifted by one character, as "ab12" would become "b120": the length stays right, so
  // the content has to be compared.
  EXPECT_EQ(ErrorText(callback(state, state.substr(1) + "0")), "invalid oauth state");

  // The same address signs in further down, where just email_verified differs, so that flag alone
  // decides this refusal.
  google.On("GET", "/userinfo", {200, R"({"sub":"1","email":"ops@example.com","email_verified":false})"});
  EXPECT_EQ(ErrorText(callback(state, state)), "google account email not verified");

  // A verified address without an account is sent back to the login page with an error code rather
  // than given an error body.
  google.On("GET", "/userinfo", {200, R"({"sub":"2","email":"stranger@example.com","email_verified":true})"});
  probe::Reply none = callback(state, state);
  EXPECT_EQ(none.status, 302);
  EXPECT_NE(none.Header("location").find("/login?error=no_account"), std::string::npos) << none.Header("location");

  google.On("GET", "/userinfo", {200, R"({"sub":"1","email":"ops@example.com","email_verified":true})"});
  probe::Reply in = callback(state, state);
  EXPECT_EQ(in.status, 302) << in.body;
  EXPECT_FALSE(SessionCookie(in).empty());
  bool sent_secret = false;
  for (const auto& r : google.Requests()) {
    // Assigned on each token request, so the last exchange decides; with no such request the flag
    // stays false and the test fails.
    if (r.target == "/token") sent_secret = r.body.find("client_secret=s3cr3t") != std::string::npos;
  }
  EXPECT_TRUE(sent_secret);
}

// Runs each test once per backend; GetParam() gives the name that picks the database, the
// arguments and the origin.
INSTANTIATE_TEST_SUITE_P(Backends, SecondFactorE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
