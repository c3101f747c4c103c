// The signed-in user's authenticator app and recovery codes:
//   GET    /profile/mfa/status/
//   POST   /profile/mfa/totp/setup/
//   POST   /profile/mfa/totp/verify/
//   DELETE /profile/mfa/totp/
//   POST   /profile/mfa/recovery/regenerate/
// Every decision reads the user row afresh. While an authenticator is on, a
// new one is set up beside it (the pending secret, with the account password)
// and replaces it only when its first code is verified, so a session alone
// cannot swap the second factor.
#include "accounts/mfa/mfa.h"
#include "api/mfa/mfa_event.h"
#include "api/mfa/mfa_setup.h"
#include "accounts/signin/password.h"
#include "midware/request_locals.h"
#include "api/mfa/second_factor_routes.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/user.h"
#include "data/gen/web_authn_credential.h"
#include "http/app.h"
#include "http/bind.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace nq::accounts {
namespace {

struct TOTPVerifyInput {
  std::string code;
};
NQ_BODY(TOTPVerifyInput, NQ_FIELD(code))

struct PasswordInput {
  std::string password;
};
NQ_BODY(PasswordInput, NQ_FIELD(password))

Error TOTPStatus(http::Ctx& c, const Services& s) {
  const data::Client& db = *s.db;
  auto u = LoadCaller(c, db);
  if (!u.ok()) return u.error();
  nlohmann::json methods = nlohmann::json::array();
  if ((*u)->TOTPEnabled) methods.push_back("totp");
  if (HasWebAuthnCredential(db, c.RequestContext(), (*u)->ID)) methods.push_back("webauthn");
  return c.JSON(nlohmann::json{{"mfa_enabled", !methods.empty()}, {"methods", methods}});
}

Error TOTPSetup(http::Ctx& c, const Services& s) {
  const data::Client& db = *s.db;
  auto u = LoadCaller(c, db);
  if (!u.ok()) return u.error();
  const bool replacing = (*u)->TOTPEnabled;
  if (replacing) {
    // The factor in force stays until the new one proves itself; asking for
    // it needs the password.
    PasswordInput in;
    if (reqbody::Parse(c, in) || in.password.empty()) return http::Fail(400, "password is required");
    if (!CheckPassword((*u)->Password, in.password)) return http::Fail(401, "invalid password");
  }
  auto secret = mfa::GenerateSecret((*u)->Email);
  if (!secret.ok()) return http::Fail(500, "failed to generate TOTP secret", secret.error());
  data::UserUpdateOne upd = db.User().UpdateOneID((*u)->ID);
  if (replacing) {
    upd.SetTOTPPendingSecret(secret->secret);
  } else {
    upd.SetTOTPSecret(secret->secret).ClearTOTPPendingSecret().SetTOTPLastStep(0);
  }
  if (Error e = upd.Exec(c.RequestContext())) return http::Fail(500, "failed to save TOTP secret", e);
  return c.JSON(nlohmann::json{{"secret", secret->secret}, {"qr", secret->qr}});
}

Error TOTPVerify(http::Ctx& c, const Services& s) {
  const data::Client& db = *s.db;
  TOTPVerifyInput in;
  if (reqbody::Parse(c, in) || in.code.empty()) return http::Fail(400, "code is required");
  auto u = LoadCaller(c, db);
  if (!u.ok()) return u.error();
  const data::User& user = **u;
  const bool pending = !user.TOTPPendingSecret.empty();
  const std::string& secret = pending ? user.TOTPPendingSecret : user.TOTPSecret;
  if (secret.empty()) {
    return http::Fail(400, "no TOTP setup in progress \u2014 call /profile/mfa/totp/setup first");
  }
  // The code is spent here as at sign-in: its step is not accepted again. A
  // pending secret starts its own count.
  const int64_t used = pending ? std::numeric_limits<int64_t>::min() : user.TOTPLastStep;
  auto step = mfa::MatchTOTPStep(secret, in.code, Time::Now(), used);
  if (!step) return http::Fail(401, "invalid code");
  auto codes = mfa::GenerateRecoveryCodes();
  if (!codes.ok()) return http::Fail(500, "failed to generate recovery codes", codes.error());
  data::UserUpdateOne upd = db.User().UpdateOneID(user.ID);
  upd.SetTOTPEnabled(true).SetRecoveryCodes(codes->hashes_json).SetTOTPLastStep(*step);
  if (pending) {
    upd.SetTOTPSecret(secret).ClearTOTPPendingSecret();
  } else {
    upd.Where(data::user::TOTPLastStep.LT(*step));
  }
  if (Error e = upd.Exec(c.RequestContext())) {
    if (data::IsNotFound(e)) return http::Fail(401, "invalid code");
    return http::Fail(500, "failed to enable TOTP", e);
  }
  RecordMFAEvent(c, db, &user, "enable_totp", "mfa_enabled", "User", user.ID);
  return c.JSON(nlohmann::json{{"message", "TOTP enabled"}, {"recovery_codes", codes->codes}});
}

// The caller's row once the body's password matched it.
Result<std::shared_ptr<data::User>> CallerWithPassword(http::Ctx& c, const data::Client& db) {
  PasswordInput in;
  if (reqbody::Parse(c, in) || in.password.empty()) return Error(http::Fail(400, "password is required"));
  auto u = LoadCaller(c, db);
  if (!u.ok()) return u.error();
  if (!CheckPassword((*u)->Password, in.password)) return Error(http::Fail(401, "invalid password"));
  return *u;
}

Error TOTPDisable(http::Ctx& c, const Services& s) {
  const data::Client& db = *s.db;
  auto u = CallerWithPassword(c, db);
  if (!u.ok()) return u.error();
  if (Error e = db.User()
                    .UpdateOneID((*u)->ID)
                    .SetTOTPEnabled(false)
                    .ClearTOTPSecret()
                    .ClearTOTPPendingSecret()
                    .ClearRecoveryCodes()
                    .Exec(c.RequestContext())) {
    return http::Fail(500, "failed to disable TOTP", e);
  }
  RecordMFAEvent(c, db, u->get(), "disable_totp", "mfa_disabled", "User", (*u)->ID);
  return c.JSON(nlohmann::json{{"message", "TOTP disabled"}});
}

Error RecoveryRegenerate(http::Ctx& c, const Services& s) {
  const data::Client& db = *s.db;
  auto u = CallerWithPassword(c, db);
  if (!u.ok()) return u.error();
  auto codes = mfa::GenerateRecoveryCodes();
  if (!codes.ok()) return http::Fail(500, "failed to generate recovery codes", codes.error());
  if (Error e = db.User().UpdateOneID((*u)->ID).SetRecoveryCodes(codes->hashes_json).Exec(c.RequestContext())) {
    return http::Fail(500, "failed to save recovery codes", e);
  }
  RecordMFAEvent(c, db, u->get(), "regenerate_recovery_codes", "mfa_recovery_regenerated", "User", (*u)->ID);
  return c.JSON(nlohmann::json{{"message", "recovery codes regenerated"}, {"recovery_codes", codes->codes}});
}

// Second factors belong to a person's session: an API key (whose user record
// holds no e-mail or password to check) cannot read or change them.
Error RefuseAPIKeys(http::Ctx& c) {
  if (c.Locals(kAPIKeyIDLocal)) return http::Fail(403, "second-factor settings are not available to API keys");
  return c.Next();
}

}  // namespace

Result<std::shared_ptr<data::User>> LoadCaller(http::Ctx& c, const data::Client& db) {
  const auto* user = c.Locals(kUserLocal);
  if (!user || !*user) return Error(http::Fail(401, "not authenticated"));
  auto u = db.User().Get(c.RequestContext(), (*user)->ID);
  if (!u.ok()) return Error(http::ServerFail("failed to load user", u.error()));
  return *u;
}

bool HasWebAuthnCredential(const data::Client& db, const Context& ctx, const Uuid& user) {
  auto any = db.WebAuthnCredential()
                 .Query()
                 .Where(data::webauthncredential::User.HasWith({data::user::ID.EQ(user)}))
                 .Exist(ctx);
  return any.ok() && *any;
}

void RegisterMFASetupRoutes(http::Router& api, const Services& s) {
  http::Router g = api.Group("/profile/mfa", http::Named("no_api_keys", RefuseAPIKeys));
  g.Get("/status/", http::Bind(TOTPStatus, s));
  g.Post("/totp/setup/", http::Bind(TOTPSetup, s));
  g.Post("/totp/verify/", http::Bind(TOTPVerify, s));
  g.Delete("/totp/", http::Bind(TOTPDisable, s));
  g.Post("/recovery/regenerate/", http::Bind(RecoveryRegenerate, s));
  RegisterWebAuthnCredentialRoutes(g, s);
}

}  // namespace nq::accounts
