/*
 * Carries a password reset from the mailed link to the stored password. Forgot finds an enabled
 * user and hands it to IssueAndSend, Validate tells whether a token is still good, and Reset
 * consumes it. The last two share UserOfToken, which looks the token up by its hash, so the
 * presented text itself is never part of a query. Reset depends on its order: find the user, hash
 * the password, update on condition of the token, revoke the sign-ins, then write the audit row.
 */
#include "api/signin/passwordreset.h"
#include "accounts/slot.h"

#include "accounts/org/audit_row.h"
#include "accounts/org/org.h"
#include "api/caller/org_caller.h"
#include "accounts/signin/password.h"
#include "accounts/signin/tokenutil.h"
#include "accounts/email/sender.h"
#include "core/linelog.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "core/settings.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/bind.h"

namespace nq::accounts::passwordreset {

namespace {

using OJson = nlohmann::ordered_json;

// One text for a known and an unknown address, so the answer does not tell which accounts exist.
constexpr const char* kForgotAnswer = "if an account with that email exists, a reset link has been sent";

struct ForgotInput {
  std::string email;
};
NQ_BODY(ForgotInput, NQ_FIELD(email))

struct ResetInput {
  std::string token;
  std::string new_password;
};
NQ_BODY(ResetInput, NQ_FIELD(token) NQ_FIELD(new_password))

Error Forgot(http::Ctx& c, const Services& s) {
  ForgotInput in;
  if (Error e = reqbody::Parse(c, in); e || in.email.empty()) return http::Fail(400, "email is required");
  const OJson answer{{"message", kForgotAnswer}};
  const Context& ctx = c.RequestContext();
  // An unknown address, a disabled user and a failed query all leave through the same 200.
  auto user = s.db->User().Query().Where({data::user::Email(in.email), data::user::Enabled(true)}).Only(ctx);
  if (!user.ok()) return SendJSON(c, 200, answer);
  // The link never takes its host from the request.
  const std::string base = settings::Get().host.FrontendURL();
  if (base.empty()) {
    linelog::Error("[forgot-password] no front-end URL configured; no reset link issued for {}", in.email);
    return SendJSON(c, 200, answer);
  }
  // Null when there is no accounts service or no mailer; IssueAndSend is still called then. The
  // shared pointer keeps the sender alive during the call.
  std::shared_ptr<const email::Sender> sender = s.accounts && s.accounts->mailer ? s.accounts->mailer->Resolve(ctx) : nullptr;
  // A failure is only logged, since another status would reveal that the address matched an
  // account.
  if (Error e = IssueAndSend(ctx, *s.db, user->get(), sender.get(), base)) {
    linelog::Error("[forgot-password] issue reset for {}: {}", in.email, e.Message());
  }
  return SendJSON(c, 200, answer);
}

// The expiry must lie strictly after now. The tenant is loaded along with the user because Reset's
// audit row needs its id.
Result<std::shared_ptr<data::User>> UserOfToken(const Context& ctx, const data::Client& db, std::string_view token) {
  return db.User()
      .Query()
      .Where({data::user::PasswordResetToken(tokenutil::Hash(token)), data::user::PasswordResetExpire.GT(Time::Now())})
      .With(data::user::Tenant)
      .Only(ctx);
}

// Reads only: the token stays valid, so a link may be checked several times before Reset uses it.
Error Validate(http::Ctx& c, const Services& s) {
  std::string_view token = c.Param("token");
  if (token.empty()) return http::Fail(400, "missing token");
  auto user = UserOfToken(c.RequestContext(), *s.db, token);
  if (!user.ok()) return http::Fail(404, "invalid or expired token", user.error());
  return SendJSON(c, 200, OJson{{"message", "valid token"}, {"email", (*user)->Email}});
}

// A reset also ends the user's sessions and refresh tokens: whoever knew the
// old password must not stay signed in.
Error Reset(http::Ctx& c, const Services& s) {
  ResetInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.token.empty() || in.new_password.empty()) return http::Fail(400, "token and new_password are required");
  // Checked before the token is looked up, so a refused password costs no query and leaves the
  // link usable: size 7 is refused, 8 passes.
  if (in.new_password.size() < 8) return http::Fail(400, "password must be at least 8 characters");
  const Context& ctx = c.RequestContext();
  auto user = UserOfToken(ctx, *s.db, in.token);
  if (!user.ok()) return http::Fail(404, "invalid or expired token", user.error());
  auto hash = HashPassword(in.new_password);
  if (!hash.ok()) return http::Fail(500, "failed to hash password", hash.error());
  const data::User& u = **user;
  // Conditional on the token, so one link resets once.
  auto n = s.db->User()
               .Update()
               .Where({data::user::ID(u.ID), data::user::PasswordResetToken(tokenutil::Hash(in.token))})
               .SetPassword(*hash)
               .ClearPasswordResetToken()
               .ClearPasswordResetExpire()
               .ClearSessionID()
               .Save(ctx);
  if (!n.ok()) return http::ServerFail("failed to update password", n.error());
  // The token was valid at the lookup but gone at the update. Of two resets racing with one link,
  // the first changes one row and the second none, which ends here.
  if (*n == 0) return http::Fail(404, "invalid or expired token");
  if (Error e = org::RevokeSignIns(ctx, *s.db, u.ID)) return http::ServerFail("failed to update password", e);
  // The user's id fills two fields, as no signed-in caller takes part in a reset.
  AuditRow row{"update", "Password", u.ID, u.ID, u.Edges.Tenant ? u.Edges.Tenant->ID : Uuid(),
               "password reset via email link"};
  // The password has already changed, so a lost audit row is logged and does not fail the request.
  if (Error e = WriteAuditRow(*s.db, ctx, row)) linelog::Warn("[reset-password] audit log: {}", e.Message());
  return SendJSON(c, 200, OJson{{"message", "password updated"}});
}

}  // namespace

void RegisterRoutes(http::Router& api, const Services& s) {
  api.Post("/forgot-password/", http::Bind(Forgot, s));
  api.Get("/reset-password/:token/", http::Bind(Validate, s));
  api.Put("/reset-password/", http::Bind(Reset, s));
}

}  // namespace nq::accounts::passwordreset
