/*
 * Creates accounts and invitations. An invitation starts in SendInvite, which stores a hash of a
 * new token and hands the token itself to the inviter; PeekInvite finds the row again by hashing
 * the token from the path. SignUp passes a token on to AcceptInvite, or without one places the
 * user in the tenant of the e-mail domain. MapAcceptError gives refusals the same status and text
 * for SignUp and for AcceptInviteAnswering. An invitation is open while AcceptedAt holds the zero
 * time and ExpiresAt lies ahead.
 */
#include "api/org/invitations.h"
#include "accounts/slot.h"

#include "accounts/org/invitepolicy.h"
#include "accounts/org/org.h"
#include "api/caller/org_caller.h"
#include "accounts/signin/password.h"
#include "midware/request_locals.h"
#include "accounts/org/tenant.h"
#include "accounts/signin/tokenutil.h"
#include "accounts/email/sender.h"
#include "core/linelog.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "core/strings.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/invitation.h"
#include "data/gen/role_assignment.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/bind.h"

#include <map>

namespace nq::accounts {

namespace {

using OJson = nlohmann::ordered_json;

// Seven days in nanoseconds: 7 * 24 * 3600 = 604,800 seconds, times 1,000,000,000. Starting with
// int64_t makes the whole product 64-bit; it would not fit a 32-bit int.
constexpr int64_t kInviteLifetimeNs = int64_t{7} * 24 * 3600 * 1000000000;
// Marks a tenant that sign-up made for the e-mail domain it is named after;
// only such a tenant is joined by domain.
std::string SignUpNote(const std::string& domain) { return "sign-up tenant of " + domain; }

}  // namespace

// Matches the known acceptance errors one by one and leaves the rest to http::ServerFail. A new
// refusal in AcceptInvite needs a line here, or clients see it as a server failure.
Error MapAcceptError(const Error& e) {
  if (e.Is(ErrInviteInvalid())) return http::Fail(400, "invite token is invalid or expired");
  if (e.Is(ErrInviteEmailMismatch())) return http::Fail(403, "this invite was sent to a different email address");
  if (e.Is(ErrCompanyNameRequired())) return http::Fail(400, "company_name is required for operator registration");
  if (e.Is(ErrTenantNameTaken())) return http::Fail(409, "a tenant with that company name already exists");
  if (e.Is(ErrEmailOrUsernameTaken())) return http::Fail(409, "email or username already taken");
  if (e.Is(ErrResearcherPoolMissing())) return http::Fail(500, "researcher pool tenant not found", e);
  return http::ServerFail("failed to accept invite", e);
}

namespace {

// ---- POST /register/ ----

struct SignUpInput {
  std::string email, username, password, first_name, last_name, country_code, invite_token, company_name;
};
NQ_BODY(SignUpInput, NQ_FIELD(email) NQ_FIELD(username) NQ_FIELD(password) NQ_FIELD(first_name)
                         NQ_FIELD(last_name) NQ_FIELD(country_code) NQ_FIELD(invite_token) NQ_FIELD(company_name))


Error SignUp(http::Ctx& c, const Services& s) {
  SignUpInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  // The other fields may be empty; company_name is demanded later, by the acceptance of an
  // operator's invitation.
  if (in.email.empty() || in.username.empty() || in.password.empty()) {
    return http::Fail(400, "email, username, and password are required");
  }
  if (in.password.size() < 8) return http::Fail(400, "password must be at least 8 characters");
  // Hashed before the two ways of signing up part, so both store the hash and neither passes the
  // plain password on.
  auto hash = HashPassword(in.password);
  if (!hash.ok()) return http::Fail(500, "failed to hash password", hash.error());
  const Context& ctx = c.RequestContext();
  // Filled by position, so the order here must follow the fields of NewAccount; swapping two
  // strings would still compile.
  NewAccount a{in.email, in.username, *hash, in.first_name, in.last_name, in.country_code, in.company_name};
  // A token settles the tenant and role through AcceptInvite; the domain rules below do not apply
  // to it.
  if (!in.invite_token.empty()) {
    auto u = AcceptInvite(ctx, *s.db, in.invite_token, a);
    if (!u.ok()) return MapAcceptError(u.error());
    return SendJSON(c, 201, (*u)->ToJSON());
  }
  // Without an invitation: the tenant of the address's domain, and only one
  // that sign-up made for that domain.
  auto at = in.email.find('@');
  const std::string domain = at == std::string::npos ? in.email : in.email.substr(at + 1);
  const std::string note = SignUpNote(domain);
  // The callback writes the note into the tenant being created, while a tenant found by name keeps
  // the note it has. The comparison that follows relies on this: a fresh example.org carries
  // "sign-up tenant of example.org" and passes, whereas one of that name set up in another way has
  // a different note and is refused with 403.
  auto tenant = tenant::EnsureByName(ctx, *s.db, domain, {[&note](data::TenantCreate& t) { t.SetNote(note); }});
  if (!tenant.ok()) return http::ServerFail("failed to ensure tenant", tenant.error());
  if ((*tenant)->Note != note) {
    return http::Fail(403, "this organisation does not accept sign-ups by email domain \u2014 ask for an invitation");
  }
  // Role and tenant are set by the server here, not taken from the body, so a sign-up without an
  // invitation ends as a researcher.
  auto u = s.db->User()
               .Create()
               .SetEmail(in.email)
               .SetUsername(in.username)
               .SetFirstName(in.first_name)
               .SetLastName(in.last_name)
               .SetCountryCode(in.country_code)
               .SetPassword(*hash)
               .SetEnabled(true)
               .SetSessionExpire(Time())
               .SetRoleType("researcher")
               .SetTenantID((*tenant)->ID)
               .Save(ctx);
  if (!u.ok()) {
    // Uniqueness is left to the database: there is no lookup beforehand, and a violated constraint
    // becomes 409.
    if (data::IsConstraintError(u.error())) return http::Fail(409, "email or username already taken");
    return http::ServerFail("failed to create user", u.error());
  }
  return SendJSON(c, 201, (*u)->ToJSON());
}

// ---- GET /invite/:token/ ----

Error PeekInvite(http::Ctx& c, const Services& s) {
  // An unknown, an already accepted and an expired token all match no row and get the same 404, so
  // the answer does not tell them apart. Looking does not use the invitation up.
  auto inv = s.db->Invitation()
                 .Query()
                 .Where({data::invitation::TokenHash(tokenutil::Hash(c.Param("token"))),
                         data::invitation::AcceptedAt.EQ(Time()), data::invitation::ExpiresAt.GT(Time::Now())})
                 .Only(c.RequestContext());
  if (!inv.ok()) {
    if (data::IsNotFound(inv.error())) return http::Fail(404, "invite not found or expired");
    return http::ServerFail("failed to look up invite", inv.error());
  }
  return SendJSON(c, 200,
                         OJson{{"invitee_email", (*inv)->InviteeEmail},
                               {"role_template", (*inv)->RoleTemplate},
                               {"expires_at", (*inv)->ExpiresAt.RFC3339()}});
}

// ---- POST /invite/ ----

struct SendInviteInput {
  std::string invitee_email, role_template;
  std::vector<std::string> sub_roles;
};
NQ_BODY(SendInviteInput, NQ_FIELD(invitee_email) NQ_FIELD(role_template) NQ_FIELD(sub_roles))

Error SendInvite(http::Ctx& c, const Services& s) {
  // The local may be absent or hold a null user; both are refused before the dereference below.
  const auto* local = c.Locals(kUserLocal);
  if (!local || !*local) return http::Fail(401, "unauthorized");
  const data::User& u = **local;
  if (!u.Edges.Tenant) return http::Fail(401, "no tenant context");
  SendInviteInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.invitee_email.empty() || in.role_template.empty()) {
    return http::Fail(400, "invitee_email and role_template are required");
  }
  // A PolicyError is a refusal with its own text, 403 when forbidden() says so and 400 otherwise.
  // Other errors mean the check itself failed and become a server failure.
  if (Error e = invitepolicy::ValidateInvitePolicy(&u, in.invitee_email, in.role_template)) {
    if (const auto* p = e.As<invitepolicy::PolicyError>()) return http::Fail(p->forbidden() ? 403 : 400, p->Message());
    return http::ServerFail(e.Message(), e);
  }
  // Sub-roles count for the operator template alone; with another template those sent are ignored
  // without an error. Empty entries and repeats are dropped and the order is kept, so a known role
  // r sent as [r, "", r] leaves [r]. An unknown one rejects the request before anything is stored.
  std::vector<std::string> subs;
  if (in.role_template == "operator") {
    for (const auto& r : in.sub_roles) {
      if (r.empty()) continue;
      if (!org::IsInvitationSubRole(r)) return http::Fail(400, "unknown sub_role: " + r);
      if (std::find(subs.begin(), subs.end(), r) == subs.end()) subs.push_back(r);
    }
  }
  auto token = tokenutil::New();
  if (!token.ok()) return http::Fail(500, "failed to generate token", token.error());
  const Context& ctx = c.RequestContext();
  // The row gets the token's hash, not the token, so the plain token cannot be read back from it
  // later. The zero AcceptedAt is what PeekInvite's filter looks for and has to be written
  // explicitly as the mark of an open invitation.
  auto create = s.db->Invitation()
                    .Create()
                    .SetInviteeEmail(in.invitee_email)
                    .SetRoleTemplate(in.role_template)
                    .SetTokenHash(tokenutil::Hash(*token))
                    .SetExpiresAt(Time::Now().Add(kInviteLifetimeNs))
                    .SetAcceptedAt(Time())
                    .SetTenantID(u.Edges.Tenant->ID)
                    .SetInviterID(u.ID);
  // Without sub-roles the column is left unset, and the answer shows null instead of an empty
  // list.
  if (!subs.empty()) create.SetSubRoles(data::Json(subs));
  auto inv = create.Save(ctx);
  if (!inv.ok()) return http::ServerFail("failed to create invitation", inv.error());
  // Carries the plain token; this link and the token field of the answer let the inviter pass the
  // invitation on when no mail goes out.
  const std::string link = LinkBase(c) + "/invite/?token=" + *token;
  OJson out{{"id", (*inv)->ID.String()},
            {"invitee_email", (*inv)->InviteeEmail},
            {"role_template", (*inv)->RoleTemplate},
            {"sub_roles", subs.empty() ? OJson(nullptr) : OJson(subs)},
            {"expires_at", (*inv)->ExpiresAt.RFC3339()},
            {"token", *token},
            {"link", link},
            {"email_sent", false}};
  // Null when there is no accounts slot, no mailer, or Resolve yields no sender.
  std::shared_ptr<const email::Sender> sender = s.accounts && s.accounts->mailer ? s.accounts->mailer->Resolve(ctx) : nullptr;
  if (!sender) {
    linelog::Warn("[invite] email disabled \u2014 inviter must share the link manually");
  } else if (Error e = sender->SendInvite(ctx, (*inv)->InviteeEmail, (*inv)->RoleTemplate, link)) {
    linelog::Error("[invite] failed to send invite email to {}: {}", (*inv)->InviteeEmail, e.Message());
    out["email_error"] = "failed to send invite email";
  } else {
    out["email_sent"] = true;
  }
  return SendJSON(c, 201, out);
}

}  // namespace

void RegisterSignUpRoutes(http::Router& api, const Services& s) {
  api.Post("/register/", http::Bind(SignUp, s));
  api.Get("/invite/:token/", http::Bind(PeekInvite, s));
}

void RegisterInviteRoute(http::Router& api, const Services& s) { api.Post("/invite/", http::Bind(SendInvite, s)); }

Result<std::shared_ptr<data::User>> AcceptInviteAnswering(const Context& ctx, const data::Client& db,
                                                          const InviteAcceptance& in) {
  // Positional like the one in SignUp, except that the password arrives already hashed; no length
  // check or hashing happens on this path.
  NewAccount a{in.email, in.username, in.password_hash, in.first_name, in.last_name, in.country_code,
               in.company_name};
  auto u = AcceptInvite(ctx, db, in.token, a);
  if (!u.ok()) return MapAcceptError(u.error());
  return u;
}

}  // namespace nq::accounts
