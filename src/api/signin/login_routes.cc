// POST /login/ (password step) and POST /login/mfa/ (second step).
#include "accounts/signin/auth_database.h"
#include "accounts/mfa/mfa.h"
#include "accounts/mfa/mfa_attempts.h"
#include "accounts/signin/password.h"
#include "accounts/security_events/securityevent.h"
#include "api/signin/session_handlers.h"
#include "api/signin/session_issue.h"
#include "api/signin/session_routes.h"
#include "accounts/signin/tokenutil.h"
#include "midware/user_event.h"
#include "core/logger.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "data/client.h"
#include "data/errors.h"
#include "http/bind.h"
#include "http/errors.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/gen/web_authn_credential.h"
#include "http/app.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>

namespace nq::accounts {
namespace {

// Five minutes in nanoseconds, written to the user's row as an expiry time that SecondStep
// compares with the clock. The Google sign-in keeps its own constant for the same challenge, so a
// change here does not reach it.
constexpr int64_t kChallengeLifetimeNs = 5LL * 60 * 1000000000;

struct Credentials {
  std::string email;
  std::string password;
};
// Neither field carries a Required rule, unlike those of MFAInput.
NQ_BODY_FIELDS(Credentials, email, password)

struct MFAInput {
  std::string mfa_token;
  std::string code;
};
// Both fields share one message, so the answer does not tell which of them was missing.
NQ_BODY(MFAInput,
        NQ_FIELD(mfa_token, Required("mfa_token and code are required"))
        NQ_FIELD(code, Required("mfa_token and code are required")))

void RecordFailure(http::Ctx& c, const std::string& email, const Uuid& actor) {
  // The password step passes the address as typed and a zero actor; the second step passes the
  // stored address and the user's ID, because the challenge has already identified the account.
  securityevent::Input in = securityevent::InputFromCtx(c);
  in.EventType = "login_failure";
  in.Severity = "warn";
  in.Outcome = "failure";
  in.ActorEmail = email;
  in.ActorID = actor;
  securityevent::Record(c, std::move(in));
}

// The caller picks the severity: "info" for an authenticator code, "warn" for a recovery code.
void RecordMFASuccess(http::Ctx& c, const data::User& u, const char* method, const char* severity) {
  securityevent::Input in = UserEvent(c, "login_success", severity, "success", u);
  in.Details = std::map<std::string, std::string>{{"mfa_method", method}};
  securityevent::Record(c, std::move(in));
}

const std::string& DecoyHash() {
  // Computed on first use and then shared by all requests. It comes from HashPassword, so checking
  // against it is the same kind of work as checking a stored password.
  static const std::string hash = HashPassword("decoy password for unknown accounts").value();
  return hash;
}

// Ends the password step without a session. The hash goes to the user's row and the plain token to
// the client, which must send it back with a code within five minutes. A second sign-in overwrites
// the first one's challenge.
Error IssueChallenge(http::Ctx& c, const data::Client& db, const data::User& u, bool has_webauthn) {
  auto token = tokenutil::New();
  if (!token.ok()) return http::Fail(500, "could not generate MFA challenge", token.error());
  if (Error e = db.User()
                    .UpdateOneID(u.ID)
                    .SetMFAChallengeToken(tokenutil::Hash(*token))
                    .SetMFAChallengeExpire(Time::Now().Add(kChallengeLifetimeNs))
                    .Exec(c.RequestContext())) {
    return http::Fail(500, "could not save MFA challenge", e);
  }
  nlohmann::json methods = nlohmann::json::array();
  if (u.TOTPEnabled) methods.push_back("totp");
  if (has_webauthn) methods.push_back("webauthn");
  // The ordered type keeps the fields in the order they are added, where plain json would sort
  // them by name.
  nlohmann::ordered_json body;
  body["mfa_required"] = true;
  body["mfa_token"] = *token;
  body["mfa_methods"] = methods;
  return c.SendJSONText(body.dump());
}

Error PasswordStep(http::Ctx& c, const Services& s) {
  const data::Client& db = *s.db;
  Credentials in;
  if (Error e = reqbody::Parse(c, in)) {
    return http::Fail(400, "request body is not valid login JSON (expected fields: email, password)", e);
  }
  const Context& ctx = c.RequestContext();
  // Disabled accounts are left out by the query itself, so they take the same path and get the
  // same 401 as unknown ones.
  auto found = db.User()
                   .Query()
                   .Where({data::user::Email.EQ(in.email), data::user::Enabled.EQ(true)})
                   .With(data::user::Tenant)
                   .Only(ctx);
  if (!found.ok()) {
    // A failed lookup is not a wrong password: only a missing account is
    // answered as a refused sign-in.
    if (found.error().Kind() != ErrorKind::kNotFound) return http::Fail(500, "failed to look up user", found.error());
    // Spend a password comparison anyway, so the answer's timing does not
    // tell unknown or disabled accounts from wrong passwords.
    CheckPassword(DecoyHash(), in.password);
    return http::Fail(401, "invalid login");
  }
  const data::User& u = **found;
  if (!CheckPassword(u.Password, in.password)) {
    logger::FromCtx(ctx).Warn("login failed", {logger::String("email", in.email), logger::String("ip", c.IP())});
    // The zero ID leaves the event with just the address that was typed.
    RecordFailure(c, in.email, Uuid());
    return http::Fail(401, "invalid login");
  }
  auto webauthn = db.WebAuthnCredential()
                      .Query()
                      .Where(data::webauthncredential::User.HasWith({data::user::ID.EQ(u.ID)}))
                      .Exist(ctx);
  const bool has_webauthn = webauthn.ok() && *webauthn;
  // With a second factor the password alone yields a challenge; the session is then issued by
  // SecondStep.
  if (u.TOTPEnabled || has_webauthn) return IssueChallenge(c, db, u, has_webauthn);
  return IssueSessionAndRedirect(c, db, u, "");
}

// Consumes the challenge, and the code with it (a recovery code, or the time
// step of an authenticator code), only if nobody else has: two requests with
// one challenge or one code cannot both succeed.
Result<bool> CompleteChallenge(const data::Client& db, const Context& ctx, const data::User& u,
                               const std::string& challenge_hash, const std::string* remaining_codes,
                               std::optional<int64_t> totp_step) {
  data::UserUpdateOne upd = db.User().UpdateOneID(u.ID);
  // The checks and the writes form one conditional update. The first request clears the challenge,
  // and a second one with the same challenge then matches no row.
  upd.Where(data::user::MFAChallengeToken.EQ(challenge_hash));
  if (remaining_codes) {
    // Compares the whole stored list with the one read earlier. If another request has used a code
    // in between, the lists differ and this update matches nothing, so a spent code is not written
    // back.
    upd.Where(data::user::RecoveryCodes.EQ(u.RecoveryCodes)).SetRecoveryCodes(*remaining_codes);
  }
  // The step must be later than the last one used: with 100 stored, a code for step 100 is refused
  // and one for 101 is accepted and stored.
  if (totp_step) upd.Where(data::user::TOTPLastStep.LT(*totp_step)).SetTOTPLastStep(*totp_step);
  Error e = upd.ClearMFAChallengeToken().ClearMFAChallengeExpire().Exec(ctx);
  // No matching row means that the race was lost, which is an outcome and not a failure.
  if (e && data::IsNotFound(e)) return false;
  if (e) return e;
  return true;
}

// 429 for an account that gave too many wrong codes lately, recorded once per
// account and minute.
Error RefuseAccount(http::Ctx& c, const data::User& u) {
  securityevent::Input in = UserEvent(c, "rate_limit_account", "warn", "denied", u);
  // The tenant is filled in only when the query loaded it.
  if (u.Edges.Tenant) in.TenantID = u.Edges.Tenant->ID;
  securityevent::RecordRefusal(c, std::move(in), u.ID.String());
  // Retry-After gives the full account window in seconds, not the time that is left of it.
  return http::Fail(429, "too many wrong second-factor codes \u2014 try again later")
      .With("source", "nq-mfa-account-limit")
      .Header("Retry-After", std::to_string(std::chrono::seconds(mfa::kAccountWindow).count()));
}

// Trades a challenge and a code for a session. The order matters: find the challenge, check the
// account's limit, match the code, consume both in the database, and only then issue the session.
Error SecondStep(http::Ctx& c, const Services& s, const std::shared_ptr<mfa::WrongCodes>& wrong) {
  const data::Client& db = *s.db;
  MFAInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  const Context& ctx = c.RequestContext();
  const std::string challenge = tokenutil::Hash(in.mfa_token);
  // Enabled is checked again, so an account disabled after the password step cannot finish its
  // sign-in.
  auto found = db.User()
                   .Query()
                   .Where({data::user::MFAChallengeToken.EQ(challenge), data::user::MFAChallengeExpire.GT(Time::Now()),
                           data::user::Enabled.EQ(true)})
                   .With(data::user::Tenant)
                   .Only(ctx);
  if (!found.ok()) {
    if (found.error().Kind() != ErrorKind::kNotFound) {
      return http::Fail(500, "failed to look up MFA challenge", found.error());
    }
    return http::Fail(401, "invalid or expired MFA challenge");
  }
  const data::User& u = **found;
  // Comes before the code is looked at, so a correct code is refused too while the account is over
  // its limit.
  if (!wrong->AccountOpen(u.ID)) return RefuseAccount(c, u);

  const char* method = nullptr;
  std::optional<std::string> remaining;
  std::optional<int64_t> step;
  // The authenticator code is tried first and a recovery code only if it does not match. When
  // method is set, exactly one of step and remaining therefore holds a value, and
  // CompleteChallenge consumes that one.
  if (u.TOTPEnabled && !u.TOTPSecret.empty() &&
      (step = mfa::MatchTOTPStep(u.TOTPSecret, in.code, Time::Now(), u.TOTPLastStep))) {
    method = "totp";
  } else if (!u.RecoveryCodes.empty() && (remaining = mfa::CheckRecoveryCode(in.code, u.RecoveryCodes))) {
    method = "recovery_code";
  }
  if (!method) {
    RecordFailure(c, u.Email, u.ID);
    // Counts against the challenge and the account together; true means that this challenge has
    // used up its tries.
    if (wrong->Count(challenge, u.MFAChallengeExpire, u.ID)) {
      // Too many wrong codes: the challenge is void; the user starts again.
      Error voided = db.User()
                         .UpdateOneID(u.ID)
                         .Where(data::user::MFAChallengeToken.EQ(challenge))
                         .ClearMFAChallengeToken()
                         .ClearMFAChallengeExpire()
                         .Exec(ctx);
      // The update matches only this challenge, so a newer one from another sign-in survives. Not
      // found means that it was already replaced or consumed, which is just as good.
      if (voided && !data::IsNotFound(voided)) return http::Fail(500, "failed to void MFA challenge", voided);
    }
    return http::Fail(401, "invalid MFA code");
  }
  // The pointer depends on whether remaining holds a value, not on its text, so an empty list of
  // leftover codes would still be written.
  auto done = CompleteChallenge(db, ctx, u, challenge, remaining ? &*remaining : nullptr, step);
  if (!done.ok()) return http::Fail(500, "failed to complete MFA challenge", done.error());
  // Another request took the challenge or the code first.
  if (!*done) return http::Fail(401, "invalid MFA code");
  // Forgotten only after the database has accepted the code; a lost race leaves the count in
  // place.
  wrong->ForgetChallenge(challenge);
  RecordMFASuccess(c, u, method, remaining ? "warn" : "info");
  return IssueSessionAndRedirect(c, db, u, "");
}

}  // namespace

void RegisterSignInRoutes(http::Router& api, const Services& s) {
  SetAuthDatabase(*s.db);
  api.Post("/login/", http::Bind(PasswordStep, s));
  // One counter is made here and shared by all requests to this route, so wrong codes add up
  // across them. It starts empty whenever the routes are registered.
  api.Post("/login/mfa/", http::Bind(SecondStep, s, std::make_shared<mfa::WrongCodes>()));
  api.Post("/auth/refresh/", http::Bind(RefreshSession, *s.db));
}

}  // namespace nq::accounts
