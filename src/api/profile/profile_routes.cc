/*
 * Serves the signed-in user's profile, password and preferences, and mounts the payout account
 * routes beside them. Handlers take the caller from SessionUser but read the user's row again
 * before they compare or merge, because the session's record may be out of date. Changes follow
 * one order: check the input, save, then drop cached sessions where the address or password
 * changed, and last write the audit row and security event. The steps share no transaction, so a
 * later one that fails leaves the earlier ones in place.
 */
#include "api/profile/profile_routes.h"

#include "accounts/org/caps_for_user.h"
#include "api/caller/handler_util.h"
#include "accounts/signin/password.h"
#include "accounts/security_events/securityevent.h"
#include "accounts/signin/session_cache_hooks.h"
#include "midware/user_event.h"
#include "core/kvlog.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "core/settings.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/audit_log.h"
#include "data/gen/refresh_token.h"
#include "data/gen/role_assignment.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/app.h"
#include "http/bind.h"
#include "http/errors.h"

#include <array>

namespace nq::accounts {
namespace {

using OJson = nlohmann::ordered_json;

// Codes are compared exactly, so "usd" is refused. The array's size must equal the number of
// codes: a larger size would add an empty entry.
constexpr std::array<std::string_view, 7> kCurrencies = {"NQX", "USD", "EUR", "GBP", "CAD", "AUD", "JPY"};

bool AcceptedCurrency(std::string_view c) {
  return std::find(kCurrencies.begin(), kCurrencies.end(), c) != kCurrencies.end();
}

// Used in two ways: as the whole answer for a user with no readable preferences, and as the base
// that UpdatePreferences merges onto. A key added here reaches users with stored preferences only
// at their next save, since GetPreferences returns a stored object as it is.
OJson DefaultPreferences() {
  return OJson{{"email_notifications", true},
               {"bounty_alerts", true},
               {"submission_updates", true},
               {"intel_digest", false},
               {"notify_insight_activity", false}};
}

// The stored preferences when they read as a JSON object.
std::optional<OJson> StoredPreferences(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // With exceptions turned off, text that does not parse comes back as a discarded value. Damaged
  // preferences thus count as none, and the defaults take their place instead of the request
  // failing.
  OJson j = OJson::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// The members are copied by name, so a new one in the summary stays out of the answer until it is
// added here.
OJson OperatorSummaryJSON(const OperatorConfigSummary& op) {
  return OJson{{"stripe_configured", op.stripe_configured},
               {"google_oauth_configured", op.google_oauth_configured},
               {"resend_configured", op.resend_configured},
               {"forgejo_configured", op.forgejo_configured},
               {"marketplace_available", op.marketplace_available},
               {"immudb_configured", op.immudb_configured}};
}

// Gives the nil id when the record carries no tenant edge, which callers test with IsNil. The
// writing handlers pass the session's record, because the row they fetch with Get does not ask for
// that edge.
Uuid TenantOf(const data::User& u) { return u.Edges.Tenant ? u.Edges.Tenant->ID : Uuid(); }

// Audit rows are written after the change and outside any transaction; a
// failure is logged and does not undo or fail the change.
void WriteAudit(const Context& ctx, const data::Client& db, const data::User& caller, std::string_view resource,
                std::string_view payload, std::string_view warning) {
  data::AuditLogCreate a = db.AuditLog().Create();
  a.SetAction("update").SetResourceType(std::string(resource)).SetResourceID(caller.ID).SetPayload(std::string(payload));
  a.SetLedgerTxID(0).SetActorID(caller.ID);
  // Without a tenant the column is left unset rather than filled with a nil id.
  if (Uuid t = TenantOf(caller); !t.IsNil()) a.SetTenantID(t);
  if (Error e = a.Exec(ctx)) kvlog::Warn(warning, {{"user_id", caller.ID.String()}, {"error", e.Message()}});
}

Error ReadProfile(http::Ctx& c, const Services& s) {
  auto caller = SessionUser(c);
  if (!caller.ok()) return caller.error();
  const Context& ctx = c.RequestContext();
  // A query rather than a plain Get, because the answer shows the tenant and the edge has to be
  // asked for.
  auto row = s.db->User()
                 .Query()
                 .Where(data::user::ID((*caller)->ID))
                 .With(data::user::Tenant)
                 .Only(ctx);
  if (!row.ok()) return http::ServerFail("failed to load profile", row.error());
  CapsAndOperator co = ComputeCapsAndOperator(ctx, *s.db, **row);
  OJson out = (*row)->ToJSON();
  // Of the edges the answer shows the tenant only.
  if (out.contains("edges")) out["edges"].erase("role_assignments");
  out["caps"] = co.caps.ToJSON();
  out["operator_config_summary"] = OperatorSummaryJSON(co.op);
  return SendJSON(c, 200, out);
}

// The profile body is a user record in its JSON form: every member must be a
// field of that form (secret fields are not) with a value of its kind, or
// "edges"; "current_password" confirms a change of address.
Error CheckProfileBody(const reqbody::Json& body) {
  // The check follows the entity's own description, so a new field of the user is accepted here
  // without an edit. Accepted does not mean saved: UpdateProfile stores only the names, address,
  // currency and display name, and passes over the rest.
  if (!body.is_object()) return NewError(ErrorKind::kInvalidInput, "profile body is not an object");
  const data::EntityDesc& d = data::EntityTraits<data::User>::Desc();
  for (const auto& [key, v] : body.items()) {
    if (key == "edges") {
      if (!v.is_null() && !v.is_object()) return NewError(ErrorKind::kInvalidInput, "edges");
      continue;
    }
    if (key == "current_password") {
      if (!v.is_null() && !v.is_string()) return NewError(ErrorKind::kInvalidInput, key);
      continue;
    }
    const int i = d.FieldIndex(key);
    // A secret field gets the same error as a name that does not exist, so the answer does not
    // tell the two apart.
    if (i < 0 || d.fields[i].sensitive) return Error(std::make_shared<reqbody::UnknownFieldError>(key));
    // Null fits a field of any kind; Text later reads it as empty.
    if (v.is_null()) continue;
    bool ok = true;
    // Checks the JSON type against the field's kind. For an integer field 3 passes and 3.0 does
    // not, as the parser keeps the latter as a floating-point number; a float field takes both.
    // Times and ids must also parse, and a Json field takes any value.
    switch (d.fields[i].kind) {
      case data::Kind::Bool: ok = v.is_boolean(); break;
      case data::Kind::Int: case data::Kind::Int64: case data::Kind::Uint32: ok = v.is_number_integer(); break;
      case data::Kind::Float64: ok = v.is_number(); break;
      case data::Kind::Time: ok = v.is_string() && Time::ParseRFC3339(v.get<std::string>()).ok(); break;
      case data::Kind::Uuid: ok = v.is_string() && Uuid::Parse(v.get<std::string>()).ok(); break;
      case data::Kind::Json: break;
      default: ok = v.is_string(); break;
    }
    if (!ok) return NewError(ErrorKind::kInvalidInput, "json: cannot decode field " + key);
  }
  return Error();
}

// A missing member, a null and a value that is not a string all read as empty, so callers cannot
// tell "left out" from "sent empty".
std::string Text(const reqbody::Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// All refusals of the input come before the update is built, so a rejected request changes
// nothing.
Error UpdateProfile(http::Ctx& c, const Services& s) {
  auto caller = SessionUser(c);
  if (!caller.ok()) return caller.error();
  const data::User& me = **caller;
  reqbody::Json body;
  if (Error e = reqbody::Parse(c, body)) return http::Fail(400, "failed to parse profile", e);
  if (Error e = CheckProfileBody(body)) return http::Fail(400, "failed to parse profile", e);

  const std::string currency = Text(body, "preferred_currency");
  if (!currency.empty() && !AcceptedCurrency(currency)) return http::Fail(400, "invalid preferred_currency");

  const Context& ctx = c.RequestContext();
  // By id: the cached record's address may be out of date.
  auto row = s.db->User().Get(ctx, me.ID);
  if (!row.ok()) return http::ServerFail("failed to find user", row.error());

  // Left out or empty, the address stays. A new one must look like an address
  // and be confirmed with the current password.
  const std::string email = Text(body, "email");
  // Compared with the stored row, letter for letter. Sending back the same address needs no
  // password, but a change of case alone counts as a new address.
  const bool email_changes = !email.empty() && email != (*row)->Email;
  if (email_changes) {
    if (!reqbody::detail::IsEmail(email)) return http::Fail(400, "invalid email");
    const std::string current = Text(body, "current_password");
    if (current.empty()) return http::Fail(400, "current_password is required to change email");
    if (!CheckPassword((*row)->Password, current)) return http::Fail(401, "current password is incorrect");
  }

  auto upd = s.db->User().UpdateOneID(me.ID);
  // First and last name are set every time, so leaving one out empties it. The address, currency
  // and display name are set only when given, so an empty value leaves them as they were.
  upd.SetFirstName(Text(body, "first_name")).SetLastName(Text(body, "last_name"));
  if (email_changes) upd.SetEmail(email);
  if (!currency.empty()) upd.SetPreferredCurrency(currency);
  if (std::string dn = Text(body, "display_name"); !dn.empty()) upd.SetDisplayName(dn);
  auto saved = upd.Save(ctx);
  if (!saved.ok()) {
    // A save that breaks a database constraint is answered as a conflict, apart from failures of
    // the database itself.
    if (data::IsConstraintError(saved.error())) return http::Fail(409, "failed to update profile", saved.error());
    return http::ServerFail("failed to update profile", saved.error());
  }
  WriteAudit(ctx, *s.db, me, "Profile", "self profile update", "audit log: profile update");
  if (email_changes) {
    // Cached sessions hold the old address.
    DropCachedSessionsOf(me.ID);
    auto ev = UserEvent(c, "email_changed", "warn", "success", me);
    // The old address comes from the row read before the save, as the session's record may hold an
    // earlier one.
    ev.Details = std::map<std::string, std::string>{{"old_email", (*row)->Email}, {"new_email", email}};
    if (Uuid t = TenantOf(me); !t.IsNil()) ev.TenantID = t;
    securityevent::Record(c, std::move(ev));
  }
  return SendJSON(c, 200, (*saved)->ToJSON());
}

struct PasswordInput {
  std::string current_password;
  std::string new_password;
};
NQ_BODY_FIELDS(PasswordInput, current_password, new_password)

constexpr std::size_t kMinPasswordBytes = 8;

// Requires the current password even though the caller is signed in. The revoke matches only
// tokens whose RevokedAt is still the zero time, so tokens revoked earlier keep their own time.
Error ChangePassword(http::Ctx& c, const Services& s) {
  auto caller = SessionUser(c);
  if (!caller.ok()) return caller.error();
  const data::User& me = **caller;
  PasswordInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.current_password.empty() || in.new_password.empty()) {
    return http::Fail(400, "current_password and new_password are required");
  }
  if (in.new_password.size() < kMinPasswordBytes) return http::Fail(400, "new_password must be at least 8 characters");
  const Context& ctx = c.RequestContext();
  auto row = s.db->User().Get(ctx, me.ID);
  if (!row.ok()) return http::ServerFail("failed to load user", row.error());
  // Checked against the hash just read, not the session's copy, which may predate an earlier
  // change of password.
  if (!CheckPassword((*row)->Password, in.current_password)) return http::Fail(401, "current password is incorrect");
  auto hash = HashPassword(in.new_password);
  if (!hash.ok()) return http::Fail(500, "failed to hash password", hash.error());
  if (Error e = s.db->User().UpdateOneID(me.ID).SetPassword(*hash).Exec(ctx)) {
    return http::ServerFail("failed to update password", e);
  }
  // Whoever held the old password keeps no way back in: the user's refresh
  // tokens end and cached sessions are read afresh. This session goes on.
  auto revoked = s.db->RefreshToken()
                     .Update()
                     .Where({data::refreshtoken::User.HasWith({data::user::ID.EQ(me.ID)}),
                             data::refreshtoken::RevokedAt.EQ(Time())})
                     .SetRevokedAt(Time::Now())
                     .Save(ctx);
  // The new password is already stored at this point, so cached sessions are dropped whether or
  // not the revoke worked, and only then is its error looked at.
  DropCachedSessionsOf(me.ID);
  if (!revoked.ok()) return http::ServerFail("failed to update password", revoked.error());
  WriteAudit(ctx, *s.db, me, "Password", "self password change", "audit log: password change");
  auto ev = UserEvent(c, "password_changed", "warn", "success", me);
  if (Uuid t = TenantOf(me); !t.IsNil()) ev.TenantID = t;
  securityevent::Record(c, std::move(ev));
  return SendJSON(c, 200, OJson{{"message", "password updated"}});
}

Error GetPreferences(http::Ctx& c, const Services& s) {
  auto caller = SessionUser(c);
  if (!caller.ok()) return caller.error();
  auto row = s.db->User().Get(c.RequestContext(), (*caller)->ID);
  if (!row.ok()) return http::ServerFail("failed to load user", row.error());
  return SendJSON(c, 200, StoredPreferences((*row)->Preferences).value_or(DefaultPreferences()));
}

Error UpdatePreferences(http::Ctx& c, const Services& s) {
  auto caller = SessionUser(c);
  if (!caller.ok()) return caller.error();
  reqbody::Json body;
  if (Error e = reqbody::Parse(c, body)) return http::BadRequest(e);
  if (!body.is_object()) return http::Fail(400, "invalid request body");
  const Context& ctx = c.RequestContext();
  auto row = s.db->User().Get(ctx, (*caller)->ID);
  if (!row.ok()) return http::ServerFail("failed to load user", row.error());
  // Three layers, the later one winning: defaults, stored values, then the request. If
  // intel_digest is stored as true and the body is {"bounty_alerts": false}, the result has
  // intel_digest true, bounty_alerts false and the other defaults. The merge is one level deep, so
  // a nested object is replaced whole. A key cannot be removed this way, and a null is stored as
  // null.
  OJson merged = DefaultPreferences();
  if (auto stored = StoredPreferences((*row)->Preferences)) {
    for (auto& [k, v] : stored->items()) merged[k] = v;
  }
  for (auto& [k, v] : body.items()) merged[k] = v;
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8; the catch turns that into an error answer
    // before anything is saved.
    text = merged.dump();
  } catch (const std::exception& e) {
    return http::Fail(500, "failed to encode preferences", NewError(e.what()));
  }
  if (Error e = s.db->User().UpdateOneID((*caller)->ID).SetPreferences(text).Exec(ctx)) {
    return http::ServerFail("failed to save preferences", e);
  }
  return SendJSON(c, 200, merged);
}

}  // namespace

// Defined in payout_account_routes.cc, so they are declared outside the unnamed namespace, and a
// changed signature has to be changed in both places.
Error StripeConnect(http::Ctx& c, const Services& s, const std::shared_ptr<const stripeutil::Client>& stripe);
Error StripeStatus(http::Ctx& c, const Services& s, const std::shared_ptr<const stripeutil::Client>& stripe);

void RegisterProfileRoutes(http::Router& api, const Services& s,
                           std::shared_ptr<const stripeutil::Client> stripe) {
  api.Get("/profile/", http::Bind(ReadProfile, s));
  api.Put("/profile/", http::Bind(UpdateProfile, s));
  // Mounted even when `stripe` is null: connect then answers 503, and status reports
  // stripe_configured as false. The pointer made in the profile module owns nothing, so the copies
  // bound here do not keep the client alive.
  api.Post("/profile/stripe/connect/", http::Bind(StripeConnect, s, stripe));
  api.Get("/profile/stripe/status/", http::Bind(StripeStatus, s, stripe));
  api.Put("/profile/password/", http::Bind(ChangePassword, s));
  api.Get("/profile/preferences/", http::Bind(GetPreferences, s));
  api.Put("/profile/preferences/", http::Bind(UpdatePreferences, s));
}

}  // namespace nq::accounts
