// Password sign-in, the second step, guarded routes, refresh and sign-out
// against the real nqdb, on SQLite and PostgreSQL. Extra users are copied from
// the first administrator's row (same password) with plain SQL.
#include "e2e_session.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <ctime>

namespace nq::e2e {
namespace {

using nlohmann::json;

// RFC 6238 test secret "12345678901234567890" in base32.
constexpr const char* kSecretB32 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// The code as a user would type it; CopyAdmin stores only its SHA-256 digest.
constexpr const char* kRecoveryCode = "0badc0de";

// Writes two lowercase digits per byte, keeping leading zeros: 0x0b gives "0b". The buffer holds
// those two digits and the terminating zero.
std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

// The digest is 32 bytes, so the result has 64 characters. It must match the form in which the
// server compares recovery codes.
std::string Sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return Hex(d, sizeof d);
}

// TOTPCode is given the raw secret, while kSecretB32 is its base32 form stored with the user. Both
// must be changed together, or the codes stop matching.
std::string TOTPNow() { return TOTPCode("12345678901234567890"); }

class AuthE2E : public BackendTest {
 protected:
  // Copies the administrator's row as a plain operator of the same tenant.
  static void CopyAdmin(const BackendServer& s, const std::string& id, const std::string& email, bool enabled,
                        bool totp) {
    // Comparisons stand in for boolean literals so that one statement suits both backends.
    const std::string yes = "(1=1)", no = "(1=0)";
    // Selecting from the administrator's row carries over the stored password, so kAdminPassword
    // works for the copy as well. The id, addresses, role, enabled flag and second-step columns
    // are set anew; without totp, the secret and recovery codes are NULL.
    std::string out = s.Sql(
        "INSERT INTO users (id, created_at, updated_at, tlp, archived, email, username, first_name, last_name, "
        "password, enabled, session_expire, stripe_account_ready, verified, totp_enabled, totp_secret, "
        "recovery_codes, default_cluster_openness, preferred_currency, role_type, user_tenant) "
        "SELECT '" + id + "', created_at, updated_at, tlp, archived, '" + email + "', '" + email + "', first_name, "
        "last_name, password, " + (enabled ? yes : no) + ", session_expire, stripe_account_ready, verified, " +
        (totp ? yes : no) + ", " + (totp ? "'" + std::string(kSecretB32) + "'" : "NULL") + ", " +
        (totp ? "'[\\\"" + Sha256Hex(kRecoveryCode) + "\\\"]'" : "NULL") +
        ", default_cluster_openness, preferred_currency, 'operator', user_tenant FROM users WHERE email = '" +
        kAdminEmail + "'");
    // One client prints nothing on success and the other "INSERT 0 1". A copy that matched no
    // administrator would print "INSERT 0 0" there and fail. The ASSERT is why this helper returns
    // void.
    ASSERT_TRUE(out.empty() || out == "INSERT 0 1") << out;
  }

  // A reply can set several cookies, so every set-cookie header is searched. Gives an empty string
  // when the cookie is absent, which the second-step test relies on.
  static std::string Cookie(const probe::Reply& r, const std::string& name) {
    auto [b, e] = r.headers.equal_range("set-cookie");
    for (auto it = b; it != e; ++it) {
      if (it->second.rfind(name + "=", 0) == 0) {
        // Takes the text between "name=" and the first semicolon. For "refresh_token=abc; Path=/"
        // the name has 13 characters and the semicolon is at 17, so 17 - 13 - 1 = 3 characters are
        // taken: "abc". Without a semicolon the length is huge and substr stops at the end.
        return it->second.substr(name.size() + 1, it->second.find(';') - name.size() - 1);
      }
    }
    return "";
  }
  // Recorded events of a type as "actor_email" lines (events are written in the background).
  static std::string Events(const BackendServer& s, const std::string& type, size_t want) {
    // Counts "@" signs as rows, one per address, and waits until there are `want` of them. If they
    // never come, the last output is returned and the caller's comparison fails, showing what was
    // there.
    std::string out;
    Eventually([&] {
      out = s.Sql("SELECT actor_email FROM security_events WHERE event_type = '" + type + "' ORDER BY actor_email");
      return static_cast<size_t>(std::count(out.begin(), out.end(), '@')) >= want;
    });
    return out;
  }
};

TEST_P(AuthE2E, PasswordSignInSessionRefreshAndSignOut) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  CopyAdmin(s, "7d1f3c2a-0000-4000-8000-000000000001", "off@example.com", false, false);

  // A wrong password, a disabled account and an unknown address all get the same answer, so the
  // reply does not tell which applied.
  EXPECT_EQ(ErrorText(LogIn(s, kAdminEmail, "wrong")), "invalid login");
  EXPECT_EQ(ErrorText(LogIn(s, "off@example.com", kAdminPassword)), "invalid login");
  EXPECT_EQ(ErrorText(LogIn(s, "nobody@example.com", kAdminPassword)), "invalid login");
  EXPECT_EQ(Events(s, "login_failure", 1), kAdminEmail) << "only the wrong password is recorded";

  probe::Reply in = LogIn(s, kAdminEmail, kAdminPassword);
  ASSERT_EQ(in.status, 200) << in.body;
  // The session cookie is named after the port the browser sees.
  const std::string set = in.Header("set-cookie");
  ASSERT_EQ(set.rfind("sessionid", 0), 0u) << set;
  // The name is cut from the header, since its suffix varies with the port, and is reused below to
  // send the cookie and to read the refreshed one.
  const std::string session_cookie = set.substr(0, set.find('='));
  const std::string sid = Cookie(in, session_cookie);
  const std::string rt = Cookie(in, "refresh_token");
  ASSERT_EQ(sid, json::parse(in.body)["sessionid"]);
  EXPECT_TRUE(json::parse(in.body)["caps"]["can_manage_org_users"].get<bool>());
  EXPECT_EQ(Events(s, "login_success", 1), kAdminEmail);

  // A platform-administration route, by cookie and by header.
  EXPECT_EQ(s.Do("GET", "/api/v1/admin/log-level/", {{"Cookie", session_cookie + "=" + sid}}).status, 200);
  EXPECT_EQ(s.Do("GET", "/api/v1/admin/log-level/", {{"sessionid", sid}}).status, 200);
  EXPECT_EQ(ErrorText(s.Do("GET", "/api/v1/admin/log-level/")), "not authenticated");

  // The refresh cookie is enough by itself; no session is sent.
  probe::Reply ref = s.Do("POST", "/api/v1/auth/refresh/", {{"Cookie", "refresh_token=" + rt}});
  ASSERT_EQ(ref.status, 200) << ref.body;
  const std::string sid2 = Cookie(ref, session_cookie);
  const std::string rt2 = Cookie(ref, "refresh_token");
  // Refreshing replaces the session as well as the token: the old id is refused at once while the
  // new one works.
  EXPECT_EQ(ErrorText(s.Do("GET", "/api/v1/admin/log-level/", {{"sessionid", sid}})), "invalid session token");
  EXPECT_EQ(s.Do("GET", "/api/v1/admin/log-level/", {{"sessionid", sid2}}).status, 200);

  EXPECT_EQ(s.Do("POST", "/api/v1/logout/", {{"sessionid", sid2}}).status, 204);
  EXPECT_EQ(ErrorText(s.Do("GET", "/api/v1/admin/log-level/", {{"sessionid", sid2}})), "invalid session token");
  // The newer token is tried first on purpose. Presenting the rotated one counts as reuse and
  // revokes its successor, so in the other order this refusal would not prove that sign-out ended
  // it.
  EXPECT_EQ(ErrorText(s.Do("POST", "/api/v1/auth/refresh/", {{"Cookie", "refresh_token=" + rt2}})),
            "invalid or expired refresh token");
  EXPECT_EQ(ErrorText(s.Do("POST", "/api/v1/auth/refresh/", {{"Cookie", "refresh_token=" + rt}})),
            "invalid or expired refresh token");
  EXPECT_EQ(Events(s, "logout", 1), kAdminEmail);
}

TEST_P(AuthE2E, SecondStepWithAuthenticatorAndRecoveryCode) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  CopyAdmin(s, "7d1f3c2a-0000-4000-8000-000000000002", "mfa@example.com", true, true);

  probe::Reply first = LogIn(s, "mfa@example.com", kAdminPassword);
  ASSERT_EQ(first.status, 200) << first.body;
  json challenge = json::parse(first.body);
  ASSERT_TRUE(challenge["mfa_required"].get<bool>()) << first.body;
  EXPECT_EQ(challenge["mfa_methods"], json::array({"totp"}));
  // A correct password alone must not hand out a refresh token while the second step is pending.
  EXPECT_EQ(Cookie(first, "refresh_token"), "");
  auto step = [&](const std::string& token, const std::string& code) {
    return s.Do("POST", "/api/v1/login/mfa/", {{"Content-Type", "application/json"}},
                json{{"mfa_token", token}, {"code", code}}.dump());
  };
  // The code is computed once, so the wrong one can be chosen to differ from it: "123456"
  // normally, "654321" if that happens to be the right code.
  const std::string good = TOTPNow();
  EXPECT_EQ(ErrorText(step(challenge["mfa_token"], good == "123456" ? "654321" : "123456")), "invalid MFA code");
  // The same challenge token is used again, so one wrong code does not use it up.
  probe::Reply ok = step(challenge["mfa_token"], good);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(s.Do("POST", "/api/v1/logout/", {{"sessionid", json::parse(ok.body)["sessionid"]}}).status, 204);

  // A fresh password sign-in gives a new challenge for each recovery attempt, so the second
  // refusal comes from the spent code and not from a used token.
  const std::string token2 = json::parse(LogIn(s, "mfa@example.com", kAdminPassword).body)["mfa_token"];
  probe::Reply rec = step(token2, kRecoveryCode);
  ASSERT_EQ(rec.status, 200) << rec.body;
  const std::string token3 = json::parse(LogIn(s, "mfa@example.com", kAdminPassword).body)["mfa_token"];
  EXPECT_EQ(ErrorText(step(token3, kRecoveryCode)), "invalid MFA code") << "a recovery code works once";
  // The two failures are the wrong authenticator code and the repeated recovery code. The accepted
  // steps add none.
  EXPECT_EQ(Events(s, "login_failure", 2), "mfa@example.com\nmfa@example.com");
}

// Sign-out ends an older session that the cache still held, and a rotated
// refresh token presented again revokes the newer one and ends its session.
TEST_P(AuthE2E, SignOutAndRefreshReuseEndEverySessionOfTheSignIn) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  auto guarded = [&](const std::string& sid) {
    return s.Do("GET", "/api/v1/admin/log-level/", {{"sessionid", sid}});
  };
  probe::Reply first = LogIn(s, kAdminEmail, kAdminPassword);
  const std::string older = json::parse(first.body)["sessionid"];
  // Using the older session before the sign-out puts it in the cache; without this request the
  // test would not cover a cached session.
  ASSERT_EQ(guarded(older).status, 200);
  const std::string newer = json::parse(LogIn(s, kAdminEmail, kAdminPassword).body)["sessionid"];
  // Only the newer session is sent, yet the older one, from a separate sign-in, must end too.
  ASSERT_EQ(s.Do("POST", "/api/v1/logout/", {{"sessionid", newer}}).status, 204);
  EXPECT_EQ(ErrorText(guarded(older)), "invalid session token");

  probe::Reply in = LogIn(s, kAdminEmail, kAdminPassword);
  const std::string rt1 = Cookie(in, "refresh_token");
  probe::Reply ref = s.Do("POST", "/api/v1/auth/refresh/", {{"Cookie", "refresh_token=" + rt1}});
  ASSERT_EQ(ref.status, 200) << ref.body;
  const std::string rt2 = Cookie(ref, "refresh_token");
  const std::string sid2 = Cookie(ref, in.Header("set-cookie").substr(0, in.Header("set-cookie").find('=')));
  // Shows the refreshed session alive before the reuse, so its later refusal has a single cause.
  ASSERT_EQ(guarded(sid2).status, 200);
  // The first token was already exchanged above, so this second presentation is the reuse. It has
  // to come before the newer token is tried, because a successful refresh with that one would
  // rotate it.
  EXPECT_EQ(ErrorText(s.Do("POST", "/api/v1/auth/refresh/", {{"Cookie", "refresh_token=" + rt1}})),
            "invalid or expired refresh token");
  EXPECT_EQ(ErrorText(s.Do("POST", "/api/v1/auth/refresh/", {{"Cookie", "refresh_token=" + rt2}})),
            "invalid or expired refresh token");
  EXPECT_EQ(ErrorText(guarded(sid2)), "invalid session token");
  // One event is expected although two refreshes were refused: the second token was revoked, not
  // rotated, and does not count as another reuse.
  EXPECT_EQ(Events(s, "refresh_token_reuse", 1), kAdminEmail);
}

// Both backends run the whole suite, and the parameter itself becomes the test name's suffix.
INSTANTIATE_TEST_SUITE_P(Backends, AuthE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
