// Sign-in, the second step, the session check, refresh and sign-out over HTTP.
#include "accounts/mfa/mfa.h"
#include "accounts/signin/tokenutil.h"
#include "core/settings.h"
#include "data/gen/refresh_token.h"
#include "session_fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

namespace nq::accounts::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Gives the shared fixture a suite name of its own, with the database backend as the test
// parameter.
class AccountsSession : public SessionTest {};
NQ_DATA_BACKENDS(AccountsSession);

// A cached session follows every committed write to its user's or its
// tenant's row, whoever makes it: by id, by condition, or in a transaction
// (at its commit, not before). Two signed-in users share the tenant.
TEST_P(AccountsSession, CachedSessionsFollowWritesToTheirUserAndTenant) {
  auto ana = NewUser("ana@corp.test");
  NewUser("bo@corp.test");
  const std::string a = J(Login("ana@corp.test"))["sessionid"], b = J(Login("bo@corp.test"))["sessionid"];
  // Asks over HTTP each time, so the answer comes through the guard and its session cache, not
  // straight from the row.
  auto seen = [&](const std::string& sid, const char* key) { return J(Whoami(sid))[key].get<std::string>(); };
  // These two requests also put both sessions into the cache; without them the later checks would
  // not show that a cached entry follows a write.
  ASSERT_EQ(seen(a, "email"), "ana@corp.test");
  ASSERT_EQ(seen(b, "tenant"), "acme");

  Must(client_.Tenant().UpdateOneID(tenant_->ID).SetName("acme two").Exec(ctx_));
  EXPECT_EQ(seen(a, "tenant"), "acme two");
  EXPECT_EQ(seen(b, "tenant"), "acme two");

  Must(client_.User().UpdateOneID(ana->ID).SetEmail("ana@new.test").Exec(ctx_));
  EXPECT_EQ(seen(a, "email"), "ana@new.test");
  EXPECT_EQ(seen(b, "email"), "bo@corp.test");

  // An update by condition names no user id, yet the cached session of the matching user has to
  // change as well.
  Must(client_.User().Update().Where(data::user::Email("bo@corp.test")).SetEmail("bo@new.test").Save(ctx_).error());
  EXPECT_EQ(seen(b, "email"), "bo@new.test");
  Must(client_.Tenant().Update().Where(data::tenant::ID(tenant_->ID)).SetName("acme three").Save(ctx_).error());
  EXPECT_EQ(seen(a, "tenant"), "acme three");

  auto tx = Must(client_.BeginTx(ctx_));
  Must(tx->User().UpdateOneID(ana->ID).SetEmail("ana@tx.test").Exec(ctx_));
  // The request runs outside the transaction, so it must still see the last committed address.
  // Dropping the entry at the write instead of at the commit could let the old row be cached
  // again.
  EXPECT_EQ(seen(a, "email"), "ana@new.test") << "not committed yet";
  Must(tx->Commit());
  EXPECT_EQ(seen(a, "email"), "ana@tx.test");

  // A user switched off through a plain write is refused at once.
  Must(client_.User().UpdateOneID(ana->ID).SetEnabled(false).Exec(ctx_));
  // The session id is still the right one, so the refusal names the account and not the token.
  EXPECT_EQ(ErrorText(Whoami(a)), "account disabled");
  EXPECT_EQ(seen(b, "email"), "bo@new.test");
}

TEST_P(AccountsSession, PasswordSignInGivesAUsableSession) {
  auto u = NewUser("ana@corp.test");
  Reply r = Login("ana@corp.test");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = J(r);
  EXPECT_EQ(body["email"], "ana@corp.test");
  EXPECT_FALSE(body.contains("password"));
  // The reply carries the raw id as "sessionid"; "session_id" is the name of the stored field and
  // must not appear.
  EXPECT_FALSE(body.contains("session_id"));
  EXPECT_TRUE(body["caps"]["can_view_graph"].get<bool>());
  EXPECT_EQ(body["edges"]["tenant"]["name"], "acme");
  const std::string sid = body["sessionid"];
  // A UUID in text form has 36 characters.
  EXPECT_EQ(sid.size(), 36u);
  EXPECT_EQ(CookieValue(r, "sessionid"), sid);
  EXPECT_THAT(SetCookie(r, "sessionid"), HasSubstr("; Path=/; Expires="));
  EXPECT_THAT(SetCookie(r, "sessionid"), HasSubstr("; HttpOnly; SameSite=Strict"));
  EXPECT_THAT(SetCookie(r, "sessionid"), Not(HasSubstr("Secure")));
  // The narrow path makes a browser send this cookie to the refresh route and not with other API
  // requests.
  EXPECT_THAT(SetCookie(r, "refresh_token"), HasSubstr("; Path=/api/v1/auth/refresh/; Expires="));
  EXPECT_EQ(CookieValue(r, "refresh_token").size(), 64u);

  // Only the digest of the session id is stored.
  auto stored = Stored(u->ID);
  EXPECT_EQ(stored->SessionID, tokenutil::Hash(sid));
  EXPECT_FALSE(stored->LastLoginAt.IsZero());

  // The guard takes the id from the cookie or from a header of the same name.
  for (bool header : {false, true}) {
    Reply w = Whoami(sid, header);
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(J(w)["email"], "ana@corp.test");
    // The user that the handler sees has its session id masked, so even a handler that prints it
    // gives nothing away.
    EXPECT_EQ(J(w)["session_id"], "<sensitive>");
  }
  // The stored digest itself is no session id.
  EXPECT_EQ(ErrorText(Whoami(stored->SessionID)), "invalid session token");
  Reply none = Do("GET", "/api/v1/whoami");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(ErrorText(none), "not authenticated");
  // The guard answers before routing can report a missing page, so an unknown path looks the same
  // as a guarded one.
  EXPECT_EQ(ErrorText(Do("GET", "/api/v1/no/such/route")), "not authenticated");

  auto ok = Events("login_success");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]->ActorEmail, "ana@corp.test");
}

TEST_P(AccountsSession, SignInRefusals) {
  NewUser("ana@corp.test");
  NewUser("off@corp.test", false);
  NewUser("nopass@corp.test", true, "");
  // The five refused sign-ins share one status and one text, so the reply does not tell which part
  // was wrong. An event is expected only where an enabled user was found and the password failed.
  // The empty password checks that it does not match an empty stored one.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
    bool failure_event;
  } cases[] = {
      {"wrong password", R"({"email":"ana@corp.test","password":"nope"})", 401, "invalid login", true},
      {"disabled user", R"({"email":"off@corp.test","password":"s3cret-pass"})", 401, "invalid login", false},
      {"unknown e-mail", R"({"email":"who@corp.test","password":"s3cret-pass"})", 401, "invalid login", false},
      {"e-mail in other case", R"({"email":"Ana@corp.test","password":"s3cret-pass"})", 401, "invalid login", false},
      {"no stored password", R"({"email":"nopass@corp.test","password":""})", 401, "invalid login", true},
      {"extra key", R"({"email":"ana@corp.test","password":"s3cret-pass","remember":true})", 400,
       "request body is not valid login JSON (expected fields: email, password)", false},
      {"empty body", "", 400, "request body is not valid login JSON (expected fields: email, password)", false},
  };
  // A running total: 1 after the wrong password, unchanged through the next three cases, 2 after
  // the user without a password, and still 2 after the malformed bodies.
  std::size_t failures = 0;
  for (const auto& c : cases) {
    Reply r = Do("POST", "/api/v1/login/", {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(ErrorText(r), c.error) << c.name;
    // A refused sign-in must not hand out a session cookie.
    EXPECT_EQ(SetCookie(r, "sessionid"), "") << c.name;
    failures += c.failure_event;
    EXPECT_EQ(Events("login_failure").size(), failures) << c.name;
  }
  auto ev = Events("login_failure");
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0]->ActorEmail, "ana@corp.test");
  EXPECT_EQ(ev[0]->Outcome, "failure");
  EXPECT_TRUE(Events("login_success").empty());
}

// Stored for the user and passed to TOTPCode as well, so the test computes the same codes as the
// server.
constexpr const char* kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST_P(AccountsSession, SecondStepWithAuthenticatorCode) {
  auto u = NewUser("ana@corp.test");
  Must(client_.User().UpdateOneID(u->ID).SetTOTPSecret(kSecret).SetTOTPEnabled(true).Exec(ctx_));
  Reply r = Login("ana@corp.test");
  ASSERT_EQ(r.status, 200) << r.body;
  // Puts the reply's own token into the expected text and compares whole objects, so an extra
  // member, such as a session id, would fail.
  EXPECT_EQ(J(r), nlohmann::json::parse(R"({"mfa_required":true,"mfa_token":")" + J(r)["mfa_token"].get<std::string>() +
                                        R"(","mfa_methods":["totp"]})"));
  EXPECT_EQ(SetCookie(r, "sessionid"), "");
  const std::string token = J(r)["mfa_token"];
  // As with sessions, the row holds the digest and the client holds the token.
  EXPECT_EQ(Stored(u->ID)->MFAChallengeToken, tokenutil::Hash(token));

  // An empty code is refused without using up the challenge: the same token still succeeds below.
  EXPECT_EQ(ErrorText(SecondStep(token, "")), "mfa_token and code are required");
  // Changes the first character only, so the token keeps its length and is sure to differ.
  const std::string other = (token[0] == '0' ? "1" : "0") + token.substr(1);
  EXPECT_EQ(ErrorText(SecondStep(other, "123456")), "invalid or expired MFA challenge");
  // The blanks around the code check that it is trimmed before it is compared.
  Reply ok = SecondStep(token, " " + mfa::TOTPCode(kSecret, Time::Now()) + " ");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::string sid = J(ok)["sessionid"];
  EXPECT_EQ(Whoami(sid).status, 200);
  // The challenge was used up by the success, so the refusal names the challenge even though the
  // code may still be current.
  EXPECT_EQ(ErrorText(SecondStep(token, mfa::TOTPCode(kSecret, Time::Now()))), "invalid or expired MFA challenge");
  EXPECT_TRUE(Stored(u->ID)->MFAChallengeToken.empty());
  EXPECT_EQ(Events("login_success").size(), 2u) << "the second step and the session issue";
}

TEST_P(AccountsSession, SecondStepWithRecoveryCodeConsumesIt) {
  auto u = NewUser("ana@corp.test");
  // Gives the plain codes for the client and the JSON list of their hashes for the row.
  auto rc = mfa::GenerateRecoveryCodes().value();
  Must(client_.User().UpdateOneID(u->ID).SetTOTPSecret(kSecret).SetTOTPEnabled(true).SetRecoveryCodes(rc.hashes_json)
      .Exec(ctx_));
  Reply r = SecondStep(J(Login("ana@corp.test"))["mfa_token"], rc.codes[2]);
  ASSERT_EQ(r.status, 200) << r.body;
  auto left = nlohmann::json::parse(Stored(u->ID)->RecoveryCodes);
  // Ten codes are generated and the used one is removed from the stored list.
  EXPECT_EQ(left.size(), 9u);
  // Signs in again first, because a challenge works once. With a fresh one, the refusal can only
  // come from the spent code.
  Reply again = SecondStep(J(Login("ana@corp.test"))["mfa_token"], rc.codes[2]);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(ErrorText(again), "invalid MFA code");
  auto ev = Events("login_success");
  ASSERT_FALSE(ev.empty());
  bool saw_recovery = false;
  // && binds tighter than |=, so both marks must be on the same event: the method in its details
  // and the raised severity.
  for (const auto& e : ev) saw_recovery |= e->Details.find("recovery_code") != std::string::npos && e->Severity == "warn";
  EXPECT_TRUE(saw_recovery);
}

TEST_P(AccountsSession, ConcurrentSecondStepsWithOneCodeOneWins) {
  auto u = NewUser("ana@corp.test");
  auto rc = mfa::GenerateRecoveryCodes().value();
  Must(client_.User().UpdateOneID(u->ID).SetTOTPEnabled(true).SetRecoveryCodes(rc.hashes_json).Exec(ctx_));
  const std::string token = J(Login("ana@corp.test"))["mfa_token"];
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  // Six requests race with the same challenge and the same code. Checking and consuming must be
  // one step, or two of them could both find the challenge open.
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&] { ok += SecondStep(token, rc.codes[0]).status == 200; });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  // Nine codes left shows that one was taken from the list, however many requests ran.
  EXPECT_EQ(nlohmann::json::parse(Stored(u->ID)->RecoveryCodes).size(), 9u);
}

TEST_P(AccountsSession, CookieDomainMakesCookiesLax) {
  NewUser("ana@corp.test");
  // Settings are shared by the whole process, so the old ones are kept and published again before
  // any check is made; later tests then do not see the domain.
  settings::Settings saved = settings::Get(), with_domain = saved;
  with_domain.cookie_domain = "corp.test";
  settings::Publish(with_domain);
  Reply in = Login("ana@corp.test");
  Reply out = Do("POST", "/api/v1/logout/", {{"Cookie", "sessionid=" + CookieValue(in, "sessionid")}});
  settings::Publish(saved);
  // The sign-out cookies need the same domain as the sign-in ones: a browser tells cookies apart
  // by name, domain and path, and would otherwise keep the old ones.
  for (const Reply* r : {&in, &out}) {
    for (const char* name : {"sessionid", "refresh_token"}) {
      EXPECT_THAT(SetCookie(*r, name), HasSubstr("; Domain=corp.test;")) << name;
      EXPECT_THAT(SetCookie(*r, name), HasSubstr("; SameSite=Lax")) << name;
    }
  }
}

TEST_P(AccountsSession, FiveWrongCodesVoidTheChallenge) {
  auto u = NewUser("ana@corp.test");
  Must(client_.User().UpdateOneID(u->ID).SetTOTPSecret(kSecret).SetTOTPEnabled(true).Exec(ctx_));
  const std::string token = J(Login("ana@corp.test"))["mfa_token"];
  const std::string good = mfa::TOTPCode(kSecret, Time::Now());
  // Picks another value in the rare case that the right code is the one meant to be wrong.
  const std::string wrong = good == "000000" ? "111111" : "000000";
  // The fifth wrong code still gets the plain answer; the challenge is gone only for the sixth
  // attempt.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ErrorText(SecondStep(token, wrong)), "invalid MFA code") << i;
  EXPECT_EQ(Events("login_failure").size(), 5u);
  // The text names the challenge, so the right code was refused because of the earlier failures
  // and not for its value.
  EXPECT_EQ(ErrorText(SecondStep(token, good)), "invalid or expired MFA challenge");
  // A new password step opens a new challenge.
  EXPECT_EQ(SecondStep(J(Login("ana@corp.test"))["mfa_token"], mfa::TOTPCode(kSecret, Time::Now())).status, 200);
}

TEST_P(AccountsSession, RefreshRotatesAndSignOutEndsEverything) {
  auto u = NewUser("ana@corp.test");
  Reply in = Login("ana@corp.test");
  const std::string sid1 = CookieValue(in, "sessionid");
  const std::string rt1 = CookieValue(in, "refresh_token");
  ASSERT_EQ(Whoami(sid1).status, 200);  // now cached

  // Without the cookie the refusal has its own text, distinct from that for a bad token.
  EXPECT_EQ(ErrorText(Do("POST", "/api/v1/auth/refresh/")), "no refresh token");
  Reply ref = Do("POST", "/api/v1/auth/refresh/", {{"Cookie", "refresh_token=" + rt1}});
  ASSERT_EQ(ref.status, 200) << ref.body;
  EXPECT_EQ(J(ref)["message"], "session refreshed");
  const std::string sid2 = CookieValue(ref, "sessionid");
  const std::string rt2 = CookieValue(ref, "refresh_token");
  // Both the session id and the refresh token are replaced, so neither old value may keep working.
  EXPECT_NE(sid2, sid1);
  EXPECT_NE(rt2, rt1);
  EXPECT_EQ(ErrorText(Whoami(sid1)), "invalid session token") << "old session, even though it was cached";
  // The new session works at once, although the old one for this user had been cached.
  EXPECT_EQ(Whoami(sid2).status, 200);

  Reply out = Do("POST", "/api/v1/logout/", {{"Cookie", "sessionid=" + sid2}});
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.body, "");
  // An empty value with an expiry date makes the browser delete the cookie.
  EXPECT_THAT(SetCookie(out, "sessionid"), HasSubstr("sessionid=; Path=/; Expires="));
  EXPECT_THAT(SetCookie(out, "refresh_token"), HasSubstr("; HttpOnly; Secure; SameSite=Strict"));
  EXPECT_EQ(ErrorText(Whoami(sid2)), "invalid session token");
  // Sign-out revokes the refresh token too; otherwise it could open a new session afterwards.
  EXPECT_EQ(ErrorText(Do("POST", "/api/v1/auth/refresh/", {{"Cookie", "refresh_token=" + rt2}})),
            "invalid or expired refresh token");
  EXPECT_EQ(ErrorText(Do("POST", "/api/v1/logout/")), "not authenticated");
  // The used token stays refused; its family holds nothing live any more.
  Reply reuse = Do("POST", "/api/v1/auth/refresh/", {{"Cookie", "refresh_token=" + rt1}});
  EXPECT_EQ(reuse.status, 401);
  EXPECT_EQ(ErrorText(reuse), "invalid or expired refresh token");
  // The second sign-out had no session and was refused, so it left no event.
  EXPECT_EQ(Events("logout").size(), 1u);
  EXPECT_TRUE(Events("refresh_token_reuse").empty());
}

// Sign-out drops every cached session of the user: an older sign-in that the
// cache still held ends with the newer one.
TEST_P(AccountsSession, SignOutEndsEveryCachedSessionOfTheUser) {
  NewUser("ana@corp.test");
  auto other = NewUser("bob@corp.test");
  const std::string older = CookieValue(Login("ana@corp.test"), "sessionid");
  const std::string bob = CookieValue(Login("bob@corp.test"), "sessionid");
  // The older session has to be in the cache before the second sign-in. The user's row holds a
  // single session id, which that sign-in replaces, so afterwards only the cache knows the older
  // one.
  ASSERT_EQ(Whoami(older).status, 200);  // cached
  ASSERT_EQ(Whoami(bob).status, 200);
  const std::string newer = CookieValue(Login("ana@corp.test"), "sessionid");
  ASSERT_EQ(Whoami(newer).status, 200);

  // Signs out with the header form of the session id, which the guard accepts as well as the
  // cookie.
  EXPECT_EQ(Do("POST", "/api/v1/logout/", {{"sessionid", newer}}).status, 204);
  EXPECT_EQ(ErrorText(Whoami(newer)), "invalid session token");
  EXPECT_EQ(ErrorText(Whoami(older)), "invalid session token");
  EXPECT_EQ(Whoami(bob).status, 200) << "another user's session stays";
}

// A rotated token presented again revokes its sign-in's family (the newer
// token too) and ends the session, once; another sign-in's tokens stay live.
TEST_P(AccountsSession, ReusedRefreshTokenRevokesItsFamily) {
  auto u = NewUser("ana@corp.test");
  // An earlier sign-in of the same user, with a token family of its own that must outlive the
  // reuse below.
  const std::string other_rt = CookieValue(Login("ana@corp.test"), "refresh_token");
  Reply in = Login("ana@corp.test");
  const std::string rt1 = CookieValue(in, "refresh_token");
  Reply ref = Do("POST", "/api/v1/auth/refresh/", {{"Cookie", "refresh_token=" + rt1}});
  ASSERT_EQ(ref.status, 200) << ref.body;
  const std::string sid2 = CookieValue(ref, "sessionid");
  const std::string rt2 = CookieValue(ref, "refresh_token");
  ASSERT_EQ(Whoami(sid2).status, 200);  // cached

  // Presented twice: the first reuse revokes the family, the second finds nothing live to revoke.
  // Both are refused alike, but one event is expected.
  for (int i = 0; i < 2; ++i) {
    Reply reuse = Do("POST", "/api/v1/auth/refresh/", {{"Cookie", "refresh_token=" + rt1}});
    EXPECT_EQ(reuse.status, 401);
    EXPECT_EQ(ErrorText(reuse), "invalid or expired refresh token");
  }
  EXPECT_EQ(ErrorText(Do("POST", "/api/v1/auth/refresh/", {{"Cookie", "refresh_token=" + rt2}})),
            "invalid or expired refresh token");
  EXPECT_EQ(ErrorText(Whoami(sid2)), "invalid session token");
  auto ev = Events("refresh_token_reuse");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Severity, "critical");
  EXPECT_EQ(ev[0]->Outcome, "denied");
  EXPECT_EQ(ev[0]->ActorEmail, "ana@corp.test");
  // The count is 1 because only rt2 was still live; rt1 had been spent by the refresh.
  EXPECT_EQ(ev[0]->Details, R"({"revoked_tokens":"1"})");

  EXPECT_EQ(Do("POST", "/api/v1/auth/refresh/", {{"Cookie", "refresh_token=" + other_rt}}).status, 200);
}

TEST_P(AccountsSession, RefreshForDisabledUserLeavesTokenLive) {
  auto u = NewUser("ana@corp.test");
  const std::string rt = CookieValue(Login("ana@corp.test"), "refresh_token");
  Must(client_.User().UpdateOneID(u->ID).SetEnabled(false).Exec(ctx_));
  EXPECT_EQ(ErrorText(Do("POST", "/api/v1/auth/refresh/", {{"Cookie", "refresh_token=" + rt}})),
            "user not found or disabled");
  // Looks the row up by digest, as the token itself is not stored. A zero RevokedAt shows that a
  // refresh refused because of the user does not spend the token.
  auto row = Must(client_.RefreshToken().Query().Where(data::refreshtoken::TokenHash(tokenutil::Hash(rt))).Only(ctx_));
  EXPECT_TRUE(row->RevokedAt.IsZero());
}

TEST_P(AccountsSession, ConcurrentRefreshesWithOneTokenOneWins) {
  NewUser("ana@corp.test");
  const std::string rt = CookieValue(Login("ana@corp.test"), "refresh_token");
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> ts;
  // Six requests race with one token. Rotation must claim it in a single step, or two of them
  // could each receive a new session.
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&] {
      Reply r = Do("POST", "/api/v1/auth/refresh/", {{"Cookie", "refresh_token=" + rt}});
      (r.status == 200 ? ok : refused)++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  // Together with the single success this accounts for all six requests, so each loser got a
  // refusal and not a second session.
  EXPECT_EQ(refused.load(), 5);
}

TEST_P(AccountsSession, CacheServesUntilInvalidated) {
  auto u = NewUser("ana@corp.test");
  const std::string sid = CookieValue(Login("ana@corp.test"), "sessionid");
  // Fills the cache; without this request the next one would go to the changed row and be refused.
  ASSERT_EQ(Whoami(sid).status, 200);
  // The stored session moves on; the cached entry still answers for it.
  Must(client_.User().UpdateOneID(u->ID).SetSessionID(tokenutil::Hash("elsewhere")).Exec(ctx_));
  // Unlike the e-mail and tenant writes tested above, replacing the stored session id does not
  // drop the cached entry.
  EXPECT_EQ(Whoami(sid).status, 200);
  // Cache entries are addressed by the digest, not by the raw id.
  midware::InvalidateSession(tokenutil::Hash(sid));
  EXPECT_EQ(ErrorText(Whoami(sid)), "invalid session token");
  // Any text whose digest matches the row is accepted as a session id; it need not have the form
  // of a UUID.
  EXPECT_EQ(Whoami("elsewhere").status, 200);
  // The request just made cached this session, so the cache is emptied before the expiry is set
  // one second into the past; the refusal then comes from the stored row.
  midware::ClearSessionCache();
  Must(client_.User().UpdateOneID(u->ID).SetSessionExpire(Time::Now().Add(-1000000000)).Exec(ctx_));
  EXPECT_EQ(ErrorText(Whoami("elsewhere")), "invalid session token");
}

}  // namespace
}  // namespace nq::accounts::testing
