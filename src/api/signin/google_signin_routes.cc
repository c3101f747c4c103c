// Sign-in with Google (public, behind the sign-in limiter):
//   GET /auth/google/start     -> 302 to the provider, state (and invitation) cookies
//   GET /auth/google/callback  -> 302 to the front end with a session
// The callback's answer is held until 350 ms after it began, whatever the
// outcome, on the connection's timer. A user with a second factor is not let
// in on Google's word alone: the callback ends at the second-factor challenge
// (the front end's sign-in page completes it).
#include "accounts/googleauth/googleauth.h"
#include "accounts/slot.h"
#include "accounts/signin/password.h"
#include "api/mfa/second_factor_routes.h"
#include "accounts/security_events/securityevent.h"
#include "midware/user_event.h"
#include "api/signin/session_issue.h"
#include "accounts/signin/tokenutil.h"
#include "api/mfa/mfa_setup.h"
#include "core/form.h"
#include "core/strings.h"
#include "core/services.h"
#include "core/settings.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/invitation.h"
#include "data/gen/platform_config.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/app.h"
#include "http/bind.h"

#include <chrono>

namespace nq::accounts {
namespace {

namespace text = googleauth::text;

// A floor, not an added delay: a callback that is done after 40 ms is answered at 350 ms, and one
// that needs 600 ms is not held any further.
constexpr auto kCallbackFloor = std::chrono::milliseconds(350);
// Five minutes in nanoseconds. The LL suffix makes the whole product 64-bit; 300,000,000,000 does
// not fit in 32 bits.
constexpr int64_t kChallengeLifetimeNs = 5LL * 60 * 1000000000;

// Built anew for each request, from the platform settings and the request's own protocol and host.
// Start and callback both call it, and OAuth wants the same redirect address in both steps, so the
// two requests have to arrive under the same protocol and host. Missing services and incomplete
// credentials give ErrNotConfigured, a failed settings load gives its own error, and both callers
// answer either with 422.
Result<googleauth::Config> GoogleConfig(http::Ctx& c, const Services& s) {
  if (!s.accounts || !s.accounts->google || !s.platform_config) return googleauth::ErrNotConfigured();
  auto cfg = s.platform_config(c.RequestContext());
  if (!cfg.ok()) return cfg.error();
  googleauth::Config out{(*cfg)->GoogleClientID, (*cfg)->GoogleClientSecret,
                         googleauth::RedirectURL(c.Protocol(), c.Hostname())};
  if (!out.Configured()) return googleauth::ErrNotConfigured();
  return out;
}

// Serves for setting and for clearing: a negative max_age with an empty value makes the browser
// drop the cookie.
http::Cookie OAuthCookie(const http::Ctx& c, std::string_view name, std::string value, int max_age) {
  http::Cookie k;
  k.name = std::string(name);
  k.value = std::move(value);
  k.max_age = max_age;
  k.http_only = true;
  k.secure = c.Secure();
  // The provider sends the browser back by a top-level navigation from another site. Lax lets the
  // cookies travel with it; under Strict they would be withheld and the state check in the
  // callback would fail.
  k.same_site = "Lax";
  return k;
}

Error GoogleStart(http::Ctx& c, const Services& s) {
  auto cfg = GoogleConfig(c, s);
  if (!cfg.ok()) return http::Fail(422, std::string(text::kStartNotConfigured), cfg.error());
  auto state = googleauth::NewState();
  if (!state.ok()) return http::Fail(500, std::string(text::kStateFailed), state.error());
  // The same state goes into the cookie and into the provider's address, so that the callback can
  // compare what the browser kept with what the provider returns.
  c.SetCookie(OAuthCookie(c, googleauth::kStateCookie, *state, googleauth::kCookieMaxAgeSeconds));
  // The invitation has to wait in a cookie, because the callback reads only the state and the code
  // from its query.
  if (std::string invite = c.Query("invite_token"); !invite.empty()) {
    c.SetCookie(OAuthCookie(c, googleauth::kInviteCookie, invite, googleauth::kCookieMaxAgeSeconds));
  }
  return c.Redirect(s.accounts->google->BuildAuthURL(*cfg, *state));
}

// The public URL when one was configured, else the request's own origin; no
// trailing "/".
std::string BaseAddress(const http::Ctx& c, const Services& s) {
  std::string base;
  // A configured but empty public URL falls through to the request's origin. Callers append paths
  // that begin with "/", hence the stripping of every trailing slash below.
  if (s.settings && s.settings->public_url_given) base = s.settings->host.PublicURL();
  if (base.empty()) base = std::string(c.Protocol()) + "://" + std::string(c.Hostname());
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The address is empty when the code exchange failed, since nobody has been identified by then.
// The reason is the exchange error's message or "no_account".
void RecordGoogleFailure(http::Ctx& c, const std::string& email, const std::string& reason) {
  securityevent::Input in = securityevent::InputFromCtx(c);
  in.EventType = "login_failure";
  in.Severity = "warn";
  in.Outcome = "failure";
  in.ActorEmail = email;
  in.Details = std::map<std::string, std::string>{{"provider", "google"}, {"reason", reason}};
  securityevent::Record(c, std::move(in));
}

// "jane.doe-1a2b3c4d" from "Jane.Doe@example.com".
std::string DeriveUsername(const std::string& email) {
  std::size_t at = email.find('@');
  // An address without "@", or one that starts with it, has no local part to take, so the whole
  // address is used: "@x" becomes "@x-1a2b3c4d". The UUID piece keeps people with equal local
  // parts on different domains apart.
  std::string local = (at == std::string::npos || at == 0) ? email : email.substr(0, at);
  local = strings::Lower(local);
  if (local.empty()) local = "user";
  return local + "-" + Uuid::New().String().substr(0, 8);
}

// Makes an account for a Google user who has none. The invitation and its address are checked
// before accept_invite is called, so a refused invitation creates nothing.
Result<std::shared_ptr<data::User>> AcceptGoogleInvite(http::Ctx& c, const Services& s, const std::string& token,
                                                       const googleauth::UserInfo& info) {
  const data::Client& db = *s.db;
  const Context& ctx = c.RequestContext();
  // Looked up by the token's hash. A zero AcceptedAt marks an invitation that is still open, so a
  // used one is answered like an expired or unknown one.
  auto invite = db.Invitation()
                    .Query()
                    .Where({data::invitation::TokenHash.EQ(tokenutil::Hash(token)),
                            data::invitation::AcceptedAt.EQ(Time()), data::invitation::ExpiresAt.GT(Time::Now())})
                    .Only(ctx);
  if (!invite.ok()) {
    if (invite.error().Kind() == ErrorKind::kNotFound || data::IsNotSingular(invite.error())) {
      return Error(http::Fail(400, "invite token is invalid or expired"));
    }
    return Error(http::ServerFail("failed to look up invite", invite.error()));
  }
  // Addresses are compared with Unicode simple case folding, as the data
  // layer folds them.
  auto same = db.Invitation()
                  .Query()
                  .Where({data::invitation::ID.EQ((*invite)->ID), data::invitation::InviteeEmail.EqualFold(info.email)})
                  .Exist(ctx);
  if (!same.ok()) return Error(http::ServerFail("failed to look up invite", same.error()));
  if (!*same) return Error(http::Fail(403, "this invite was sent to a different email address"));
  // No usable password until the user sets one through a password reset.
  auto hash = HashPassword(Uuid::New().String());
  if (!hash.ok()) return Error(http::Fail(500, "failed to provision account", hash.error()));
  if (!s.accounts || !s.accounts->accept_invite) return Error(http::Fail(500, "failed to accept invite"));
  InviteAcceptance in;
  in.token = token;
  in.email = info.email;
  in.username = DeriveUsername(info.email);
  in.password_hash = std::move(*hash);
  in.first_name = info.given_name;
  in.last_name = info.family_name;
  auto user = s.accounts->accept_invite(ctx, in);
  if (!user.ok()) {
    // An error that already carries an HTTP answer keeps its status and text; anything else
    // becomes a 500.
    if (user.error().As<http::FailError>()) return user.error();
    return Error(http::Fail(500, "failed to accept invite", user.error()));
  }
  // The session issue wants the tenant loaded.
  auto loaded = db.User().Query().Where(data::user::ID.EQ((*user)->ID)).With(data::user::Tenant).Only(ctx);
  // The account exists by now, so a failed reload is no reason to refuse the sign-in. The user is
  // then handed on as accept_invite returned it.
  if (!loaded.ok()) return *user;
  return *loaded;
}

// A user with a second factor gets the same challenge as after a password.
Error GoogleChallenge(http::Ctx& c, const Services& s, const data::User& u, const std::string& base) {
  // Only the hash is stored; the plain token leaves in the redirect, and /login/mfa/ hashes what
  // it is given to find the user. A user has one challenge slot, so a new challenge replaces an
  // earlier one.
  auto token = tokenutil::New();
  if (!token.ok()) return http::Fail(500, "could not generate MFA challenge", token.error());
  if (Error e = s.db->User()
                    .UpdateOneID(u.ID)
                    .SetMFAChallengeToken(tokenutil::Hash(*token))
                    .SetMFAChallengeExpire(Time::Now().Add(kChallengeLifetimeNs))
                    .Exec(c.RequestContext())) {
    return http::Fail(500, "could not save MFA challenge", e);
  }
  std::string methods;
  if (u.TOTPEnabled) methods = "totp";
  // The list is joined by commas, as in "totp,webauthn", with no comma when the authenticator app
  // is off.
  if (HasWebAuthnCredential(*s.db, c.RequestContext(), u.ID)) methods += methods.empty() ? "webauthn" : ",webauthn";
  return c.Redirect(base + "/login?" +
                    url::EncodeForm({{"mfa_required", "true"}, {"mfa_token", *token}, {"mfa_methods", methods}}));
}

Error GoogleCallback(http::Ctx& c, const Services& s) {
  // Set before anything can fail, so that the early refusals are held as well.
  c.HoldAnswerUntil(std::chrono::steady_clock::now() + kCallbackFloor);
  const std::string cookie_state(c.Cookies(googleauth::kStateCookie));
  const std::string invite(c.Cookies(googleauth::kInviteCookie));
  // Both values have been read above. Clearing the cookies before the first check means that a
  // failed callback also uses them up, and the user has to begin again at the start route.
  c.SetCookie(OAuthCookie(c, googleauth::kStateCookie, "", -1));
  c.SetCookie(OAuthCookie(c, googleauth::kInviteCookie, "", -1));
  // Ties the callback to the browser that began the sign-in, before the code is spent at the
  // provider.
  if (!googleauth::StateMatches(cookie_state, c.Query("state"))) return http::Fail(400, std::string(text::kInvalidState));
  const std::string code = c.Query("code");
  if (code.empty()) return http::Fail(400, std::string(text::kMissingCode));
  auto cfg = GoogleConfig(c, s);
  if (!cfg.ok()) return http::Fail(422, std::string(text::kCallbackNotConfigured), cfg.error());
  auto info = s.accounts->google->ExchangeCode(c.RequestContext(), *cfg, code);
  if (!info.ok()) {
    RecordGoogleFailure(c, "", info.error().Message());
    return http::Fail(502, std::string(text::kExchangeFailed), info.error());
  }
  // Accounts are matched by address alone, so an address Google has not verified must not get as
  // far as the lookup.
  if (!info->Verified()) return http::Fail(403, std::string(text::kEmailNotVerified));
  const data::Client& db = *s.db;
  const Context& ctx = c.RequestContext();
  const std::string base = BaseAddress(c, s);
  // Without a configured public URL the target stays relative, and the browser remains on the
  // origin it called.
  const std::string target = s.settings && s.settings->public_url_given ? base + "/" : "/";
  // Disabled users are not filtered out here. They get their own 403 below instead of being taken
  // for people without an account, who could go on to the invitation.
  auto found = db.User().Query().Where(data::user::Email.EQ(info->email)).With(data::user::Tenant).Only(ctx);
  if (!found.ok()) {
    if (found.error().Kind() != ErrorKind::kNotFound) {
      return http::ServerFail(std::string(text::kUserLookupFailed), found.error());
    }
    // The invitation counts only when no account has the address; an existing user who brings one
    // is simply signed in.
    if (invite.empty()) {
      RecordGoogleFailure(c, info->email, "no_account");
      return c.Redirect(base + std::string(text::kNoAccountPath));
    }
    auto created = AcceptGoogleInvite(c, s, invite, *info);
    if (!created.ok()) return created.error();
    return IssueSessionAndRedirect(c, db, **created, target);
  }
  const data::User& u = **found;
  if (!u.Enabled) return http::Fail(403, std::string(text::kAccountDisabled));
  if (u.TOTPEnabled || HasWebAuthnCredential(db, ctx, u.ID)) return GoogleChallenge(c, s, u, base);
  return IssueSessionAndRedirect(c, db, u, target);
}

}  // namespace

void RegisterGoogleSignInRoutes(http::Router& api, const Services& s) {
  // The provider returns the browser to the address built by RedirectURL, so the callback path
  // registered here has to agree with it.
  api.Get("/auth/google/start", http::Bind(GoogleStart, s));
  api.Get("/auth/google/callback", http::Bind(GoogleCallback, s));
}

}  // namespace nq::accounts
