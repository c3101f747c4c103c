/*
 * Answers the administrator's requests on user accounts, from the paged list to the anonymising
 * delete. A change to an existing account takes the id from the path, writes to the user row, and
 * turns a not-found error into a 404. Once the change has gone through, an audit row and a
 * security event are recorded, so refused or failed requests leave neither here. Where a change
 * can end a session or alter a factor, the cached sessions are dropped as well, after the database
 * write. Deleting keeps the row and overwrites what identifies the person.
 */
#include "api/admin/routes.h"

#include "accounts/email/sender.h"
#include "accounts/org/audit_row.h"
#include "accounts/signin/password.h"
#include "accounts/signin/passwordreset.h"
#include "accounts/signin/session_cache_hooks.h"
#include "accounts/slot.h"
#include "api/caller/request.h"
#include "core/logger.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/strings.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/refresh_token.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/gen/web_authn_credential.h"
#include "http/app.h"
#include "http/bind.h"
#include "http/errors.h"
#include "midware/request_locals.h"
#include "midware/user_event.h"

#include <charconv>
#include <optional>
#include <set>
#include <string>

namespace nq::admin {

namespace {

using OJson = nlohmann::ordered_json;
namespace du = data::user;

// The pseudo-domain of anonymised accounts: reserved, it never receives mail.
constexpr const char* kDeletedDomain = "deleted.invalid";

struct CreateInput {
  std::string email, username, password, first_name, last_name, country_code, role_type;
};
NQ_BODY(CreateInput, NQ_FIELD(email) NQ_FIELD(username) NQ_FIELD(password) NQ_FIELD(first_name)
                         NQ_FIELD(last_name) NQ_FIELD(country_code) NQ_FIELD(role_type))

struct UpdateInput {
  // Optional, so that a field left out stays as stored while an empty string that was sent is
  // written.
  std::optional<std::string> email, username, first_name, last_name, country_code, role_type;
  std::optional<bool> enabled;
};
NQ_BODY(UpdateInput, NQ_FIELD(email) NQ_FIELD(username) NQ_FIELD(first_name) NQ_FIELD(last_name)
                         NQ_FIELD(country_code) NQ_FIELD(role_type) NQ_FIELD(enabled))

struct VerifyInput {
  // Read for verify alone; stays empty when no notes are sent, and is then stored as empty.
  std::string notes;
};
NQ_BODY(VerifyInput, NQ_FIELD(notes))

const data::User* Actor(const http::Ctx& c) {
  // The local may be missing or hold an empty pointer; both give null, which callers must handle.
  // The pointer returned is borrowed from the request's locals, so it must not outlive the
  // request.
  const auto* u = c.Locals(accounts::kUserLocal);
  return u && *u ? u->get() : nullptr;
}

// The error is already the finished HTTP answer, so handlers return it as it is.
Result<Uuid> UserID(const http::Ctx& c) { return api::PathUuid(c, "id", "invalid user id"); }

// Goes by the lower-cased text of the error, so it depends on the wording of the database's
// message for a broken unique constraint.
bool IsDuplicate(const Error& e) {
  const std::string m = strings::Lower(e.Message());
  return m.find("unique") != std::string::npos || m.find("duplicate key") != std::string::npos;
}

// A decimal number of the whole text, else 0.
int64_t Number(const std::string& s) {
  // "12" gives 12 and "-3" gives -3, but "12a" stops before the end and a number beyond 64 bits is
  // out of range, so both give 0. Callers treat 0 as not given.
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// One audit row and one security event for a change that went through.
void RecordAdminUserAction(const http::Ctx& c, const Services& s, const std::string& action, const Uuid& target) {
  // May be null: the audit row then carries an empty Uuid as its actor, and the event goes out
  // without actor id and e-mail.
  const data::User* actor = Actor(c);
  const std::string target_text = target.String();
  accounts::AuditRow row{action, "User", target, actor ? actor->ID : Uuid(), Uuid(),
                         accounts::OneKeyPayload("target_user_id", target_text)};
  // The change is already saved at this point, so a failed audit row is logged and the request
  // still succeeds; the security event below is recorded either way.
  if (Error e = accounts::WriteAuditRow(*s.db, c.RequestContext(), row)) {
    logger::FromCtx(c.RequestContext())
        .Warn("audit log: admin user action",
              {logger::String("action", action), logger::String("target_id", target_text), logger::Err(e)});
  }
  accounts::securityevent::Input in = accounts::securityevent::InputFromCtx(c);
  in.EventType = "admin_action";
  in.Severity = "warn";
  in.Outcome = "success";
  if (actor) {
    in.ActorID = actor->ID;
    in.ActorEmail = actor->Email;
  }
  in.Details = std::map<std::string, std::string>{{"action", action}, {"target_user_id", target_text}};
  accounts::securityevent::Record(c, std::move(in));
}

// The update of a user that removes every second factor but passkeys.
data::UserUpdateOne WithoutSecondFactors(data::UserUpdateOne u) {
  // Only fills in the update; nothing is written until the caller saves it, which lets deletion
  // add its own fields to the same write. Passkeys are rows of another table, so both callers
  // delete them separately.
  u.SetTOTPEnabled(false).ClearTOTPSecret().ClearTOTPPendingSecret().ClearRecoveryCodes().ClearMFAChallengeToken()
      .ClearMFAChallengeExpire();
  return u;
}

Error SendUser(http::Ctx& c, int status, const data::User& u) { return api::SendJSON(c, status, u.ToJSON()); }

Error ListUsers(http::Ctx& c, const Services& s) {
  int64_t page = Number(c.Query("page", "1"));
  int64_t size = Number(c.Query("page_size", "20"));
  // Values out of range fall back to the defaults instead of being clamped: a page_size of 500
  // gives 20, not 100. Page 3 with size 20 then skips (3 - 1) * 20 = 40 users.
  if (page <= 0) page = 1;
  if (size < 1 || size > 100) size = 20;
  const Context& ctx = c.RequestContext();
  // Counts every user, not just the page. It is a query of its own, so an account created between
  // the two can make total and page differ slightly.
  auto total = s.db->User().Query().Count(ctx);
  if (!total.ok()) return http::ServerFail("failed to count users", total.error());
  // Ordered, so that pages neither skip nor repeat a user.
  auto users = s.db->User()
                   .Query()
                   .With(du::Tenant)
                   .Order(du::CreatedAt.Asc())
                   .Order(du::ID.Asc())
                   .Offset(static_cast<int>((page - 1) * size))
                   .Limit(static_cast<int>(size))
                   .All(ctx);
  if (!users.ok()) return http::ServerFail("failed to list users", users.error());
  std::vector<Uuid> ids;
  for (const auto& u : *users) ids.push_back(u->ID);
  // Who among them holds a passkey: one query for the page (a failure counts
  // as none).
  std::set<Uuid> with_passkey;
  // A page past the end has no users, and the passkey query is skipped.
  if (!ids.empty()) {
    namespace wc = data::webauthncredential;
    // Selects the owner's id of each passkey rather than the passkey itself. A user with three
    // passkeys comes back three times, and the set folds them into one.
    auto rows = s.db->WebAuthnCredential()
                    .Query()
                    .Where(wc::User.HasWith({du::ID.In(ids)}))
                    .Select({wc::UserColumn})
                    .Strings(ctx);
    if (rows.ok()) {
      for (const auto& r : *rows) {
        if (auto id = Uuid::Parse(r); id.ok()) with_passkey.insert(*id);
      }
    }
  }
  OJson list = OJson::array();
  for (const auto& u : *users) {
    OJson j = u->ToJSON();
    OJson methods = OJson::array();
    if (u->TOTPEnabled) methods.push_back("totp");
    if (with_passkey.count(u->ID)) methods.push_back("webauthn");
    // Must come before the next line, which moves the array away and would leave nothing to test.
    j["mfa_enabled"] = !methods.empty();
    j["mfa_methods"] = std::move(methods);
    // Filled because the query above asked for the tenant with each user; a user without one gets
    // neither org_id nor org_name.
    if (u->Edges.Tenant) {
      j["org_id"] = u->Edges.Tenant->ID.String();
      if (!u->Edges.Tenant->Name.empty()) j["org_name"] = u->Edges.Tenant->Name;
    }
    list.push_back(std::move(j));
  }
  // Page and page_size are the values actually used, after the corrections above, not the ones
  // asked for.
  return api::SendJSON(c, 200, OJson{{"total", *total}, {"page", page}, {"page_size", size}, {"users", std::move(list)}});
}

Error GetUser(http::Ctx& c, const Services& s) {
  auto id = UserID(c);
  if (!id.ok()) return id.error();
  auto u = s.db->User().Get(c.RequestContext(), *id);
  if (!u.ok()) {
    if (data::IsNotFound(u.error())) return http::Fail(404, "user not found");
    return http::ServerFail("failed to get user", u.error());
  }
  return SendUser(c, 200, **u);
}

Error CreateUser(http::Ctx& c, const Services& s) {
  CreateInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.email.empty() || in.username.empty() || in.password.empty()) {
    return http::Fail(400, "email, username, and password are required");
  }
  if (in.password.size() < 8) return http::Fail(400, "password must be at least 8 characters");
  // Hashed only after the cheap checks have passed; the row below receives the hash, never the
  // password as sent.
  auto hash = accounts::HashPassword(in.password);
  if (!hash.ok()) return http::Fail(500, "failed to hash password", hash.error());
  // No lookup for a taken name goes first: the insert itself decides, so of two simultaneous
  // requests for the same unique value one fails in the database and is answered with 409. An
  // empty role becomes "researcher", and the account starts enabled.
  auto u = s.db->User()
               .Create()
               .SetEmail(in.email)
               .SetUsername(in.username)
               .SetPassword(*hash)
               .SetFirstName(in.first_name)
               .SetLastName(in.last_name)
               .SetCountryCode(in.country_code)
               .SetEnabled(true)
               .SetRoleType(in.role_type.empty() ? "researcher" : in.role_type)
               .SetSessionExpire(Time())
               .Save(c.RequestContext());
  if (!u.ok()) {
    if (IsDuplicate(u.error())) return http::Fail(409, "email or username already taken", u.error());
    return http::ServerFail("failed to create user", u.error());
  }
  RecordAdminUserAction(c, s, "create", (*u)->ID);
  return SendUser(c, 201, **u);
}

Error UpdateUser(http::Ctx& c, const Services& s) {
  auto id = UserID(c);
  if (!id.ok()) return id.error();
  UpdateInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  // Collects the changes in memory; only fields present in the body are added, and the single save
  // below writes them together.
  auto upd = s.db->User().UpdateOneID(*id);
  if (in.email) upd.SetEmail(*in.email);
  if (in.username) upd.SetUsername(*in.username);
  if (in.first_name) upd.SetFirstName(*in.first_name);
  if (in.last_name) upd.SetLastName(*in.last_name);
  if (in.country_code) upd.SetCountryCode(*in.country_code);
  if (in.role_type) upd.SetRoleType(*in.role_type);
  if (in.enabled) upd.SetEnabled(*in.enabled);
  // True only when the body says enabled is false; a missing field is no request to disable. The
  // session id is then cleared in the same write as the flag.
  const bool disables = in.enabled && !*in.enabled;
  if (disables) upd.ClearSessionID();
  auto u = upd.Save(c.RequestContext());
  if (!u.ok()) {
    if (data::IsNotFound(u.error())) return http::Fail(404, "user not found");
    if (IsDuplicate(u.error())) return http::Fail(409, "email or username already taken", u.error());
    return http::ServerFail("failed to update user", u.error());
  }
  // Follows the save: dropped any earlier, the sessions could be cached again from the old row
  // before the change landed.
  if (disables) accounts::ClearCachedSessions();
  RecordAdminUserAction(c, s, "update", *id);
  return SendUser(c, 200, **u);
}

// The one-row changes of disable, enable and verify.
Error Switch(http::Ctx& c, const Services& s, const char* action, const char* failure) {
  auto id = UserID(c);
  if (!id.ok()) return id.error();
  VerifyInput in;
  // Compared as string_view, by content; == on two const char pointers would compare addresses.
  const bool verify = std::string_view(action) == "verify";
  if (verify) {
    if (Error e = reqbody::ParseOptional(c, in)) return http::Fail(400, e.Message());
  }
  auto upd = s.db->User().UpdateOneID(*id);
  // At most one of the three conditions holds for a call. The action strings must match those
  // passed by the handlers below, as any other would save no change and still be recorded.
  if (std::string_view(action) == "disable") upd.SetEnabled(false).ClearSessionID();
  if (std::string_view(action) == "enable") upd.SetEnabled(true);
  if (verify) upd.SetVerified(true).SetVerificationNotes(in.notes);
  auto u = upd.Save(c.RequestContext());
  if (!u.ok()) {
    if (data::IsNotFound(u.error())) return http::Fail(404, "user not found");
    return http::ServerFail(failure, u.error());
  }
  accounts::ClearCachedSessions();
  RecordAdminUserAction(c, s, action, *id);
  return SendUser(c, 200, **u);
}
// The action name does double duty: it selects the change in Switch and is stored in the audit row
// and security event, so renaming it alters both.
Error Disable(http::Ctx& c, const Services& s) { return Switch(c, s, "disable", "failed to disable user"); }
Error Enable(http::Ctx& c, const Services& s) { return Switch(c, s, "enable", "failed to enable user"); }
Error Verify(http::Ctx& c, const Services& s) { return Switch(c, s, "verify", "failed to verify user"); }

Error SendPasswordReset(http::Ctx& c, const Services& s) {
  auto id = UserID(c);
  if (!id.ok()) return id.error();
  const Context& ctx = c.RequestContext();
  auto u = s.db->User().Get(ctx, *id);
  if (!u.ok()) {
    if (data::IsNotFound(u.error())) return http::Fail(404, "user not found");
    return http::ServerFail("failed to load user", u.error());
  }
  std::string base = s.settings ? s.settings->host.FrontendURL() : std::string();
  if (base.empty()) base = std::string(c.Protocol()) + "://" + std::string(c.Hostname());
  // Null when there is no accounts slot or no mailer in it. The shared pointer is held until the
  // handler returns, which keeps the raw pointer passed below valid during the sending.
  std::shared_ptr<const email::Sender> sender =
      s.accounts && s.accounts->mailer ? s.accounts->mailer->Resolve(ctx) : nullptr;
  // A failure ends here with 502, so the audit row stands only for resets where this step
  // succeeded.
  if (Error e = accounts::passwordreset::IssueAndSend(ctx, *s.db, u->get(), sender.get(), base)) {
    return http::Fail(502, "password reset token generated, but email delivery failed: " + e.Message(), e);
  }
  RecordAdminUserAction(c, s, "reset_password", *id);
  return api::SendJSON(c, 200, OJson{{"message", "password reset email sent to " + (*u)->Email}});
}

Error ResetMFA(http::Ctx& c, const Services& s) {
  auto id = UserID(c);
  if (!id.ok()) return id.error();
  const Context& ctx = c.RequestContext();
  // The user row goes first, so an unknown id is answered with 404 before any passkey is touched.
  auto u = WithoutSecondFactors(s.db->User().UpdateOneID(*id)).Save(ctx);
  if (!u.ok()) {
    if (data::IsNotFound(u.error())) return http::Fail(404, "user not found");
    return http::ServerFail("failed to reset MFA", u.error());
  }
  namespace wc = data::webauthncredential;
  // Only the error matters; the number of deleted rows is not looked at, since a user may have no
  // passkeys.
  if (auto n = s.db->WebAuthnCredential().Delete().Where(wc::User.HasWith({du::ID(*id)})).Exec(ctx); !n.ok()) {
    return http::ServerFail("failed to delete WebAuthn credentials", n.error());
  }
  accounts::ClearCachedSessions();
  RecordAdminUserAction(c, s, "reset_mfa", *id);
  return api::SendJSON(c, 200, OJson{{"message", "MFA reset for user"}});
}

// The checks come first, then passkeys and refresh tokens are deleted, and the user row is
// anonymised last. If a step fails on the way, the account still exists under its id and the
// request can be repeated.
Error DeleteUser(http::Ctx& c, const Services& s) {
  auto id = UserID(c);
  if (!id.ok()) return id.error();
  const data::User* actor = Actor(c);
  if (!actor) return http::Fail(401, "no actor");
  if (*id == actor->ID) return http::Fail(400, "cannot delete yourself");
  const Context& ctx = c.RequestContext();
  auto target = s.db->User().Get(ctx, *id);
  if (!target.ok()) {
    if (data::IsNotFound(target.error())) return http::Fail(404, "user not found");
    return http::ServerFail("failed to load user", target.error());
  }
  // Only an enabled administrator can be the last one, so other accounts skip the count. With two
  // enabled administrators the count without the target is 1 and deletion goes on; with one it is
  // 0 and is refused.
  if ((*target)->RoleType == "admin" && (*target)->Enabled) {
    auto others =
        s.db->User().Query().Where({du::RoleType("admin"), du::Enabled(true), du::ID.NEQ(*id)}).Count(ctx);
    if (!others.ok()) return http::ServerFail("failed to count admins", others.error());
    if (*others == 0) return http::Fail(400, "cannot delete the last enabled admin");
  }
  namespace wc = data::webauthncredential;
  namespace rt = data::refreshtoken;
  if (auto n = s.db->WebAuthnCredential().Delete().Where(wc::User.HasWith({du::ID(*id)})).Exec(ctx); !n.ok()) {
    return http::ServerFail("failed to revoke webauthn credentials", n.error());
  }
  if (auto n = s.db->RefreshToken().Delete().Where(rt::User.HasWith({du::ID(*id)})).Exec(ctx); !n.ok()) {
    return http::ServerFail("failed to revoke refresh tokens", n.error());
  }
  const std::string mark = "deleted-" + id->String().substr(0, 8);
  // The reset token goes too: a link sent before the deletion must not
  // reopen the account.
  data::UserUpdateOne anonymise = WithoutSecondFactors(s.db->User().UpdateOneID(*id));
  // Joins the removal of the second factors prepared above, so disabling, renaming and clearing
  // the session happen in one write.
  anonymise.SetEnabled(false)
      .SetEmail(mark + "@" + kDeletedDomain)
      .SetUsername(mark)
      .SetFirstName("")
      .SetLastName("")
      .ClearSessionID()
      .ClearPasswordResetToken()
      .ClearPasswordResetExpire();
  if (Error e = anonymise.Exec(ctx)) {
    return http::ServerFail("failed to delete user", e);
  }
  RecordAdminUserAction(c, s, "delete", *id);
  accounts::ClearCachedSessions();
  c.Status(204);
  return c.Send("");
}

}  // namespace

// Paths are relative to the router passed in. The services are bound to each handler here, and
// ":id" is the name UserID reads, so the two must change together.
void RegisterUserRoutes(http::Router& admin, const Services& s) {
  admin.Get("/users/", http::Bind(ListUsers, s));
  admin.Post("/users/", http::Bind(CreateUser, s));
  admin.Get("/users/:id/", http::Bind(GetUser, s));
  admin.Put("/users/:id/", http::Bind(UpdateUser, s));
  admin.Patch("/users/:id/disable/", http::Bind(Disable, s));
  admin.Patch("/users/:id/enable/", http::Bind(Enable, s));
  admin.Patch("/users/:id/verify/", http::Bind(Verify, s));
  admin.Post("/users/:id/password-reset/", http::Bind(SendPasswordReset, s));
  admin.Delete("/users/:id/mfa/", http::Bind(ResetMFA, s));
  admin.Delete("/users/:id/", http::Bind(DeleteUser, s));
}

}  // namespace nq::admin
