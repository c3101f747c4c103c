#include "api/org/invitations.h"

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

#define NQ_SENTINEL(Name, kind, text)                        \
  const Error& Name() {                                      \
    static const Error e = NewError(ErrorKind::kind, text);  \
    return e;                                                \
  }
NQ_SENTINEL(ErrInviteInvalid, kInvalidInput, "invite token is invalid or expired")
NQ_SENTINEL(ErrInviteEmailMismatch, kForbidden, "this invite was sent to a different email address")
NQ_SENTINEL(ErrCompanyNameRequired, kInvalidInput, "company name is required for operator registration")
NQ_SENTINEL(ErrTenantNameTaken, kConflict, "a tenant with that name already exists")
NQ_SENTINEL(ErrEmailOrUsernameTaken, kConflict, "email or username already taken")
NQ_SENTINEL(ErrResearcherPoolMissing, kInternal, "researcher pool tenant not found")
#undef NQ_SENTINEL

namespace {

using OJson = nlohmann::ordered_json;

constexpr int64_t kInviteLifetimeNs = int64_t{7} * 24 * 3600 * 1000000000;
constexpr const char* kResearcherPool = "nqx-bounty";
// Marks a tenant that sign-up made for the e-mail domain it is named after;
// only such a tenant is joined by domain.
std::string SignUpNote(const std::string& domain) { return "sign-up tenant of " + domain; }

struct Grant {
  const char* scope_type;
  const char* permission;
};
const std::map<std::string, Grant> kSubRoleGrants = {{"graph_admin", {"graph", "rwa"}},
                                                     {"consortium_admin", {"consortium", "rwa"}},
                                                     {"api_admin", {"api_admin", "rwa"}},
                                                     {"cluster_admin", {"cluster_admin", "rwa"}},
                                                     {"org_read", {"org_read", "r"}}};

std::vector<std::string> SubRolesOf(const data::Invitation& inv) {
  std::vector<std::string> out;
  if (!inv.SubRoles.is_array()) return out;
  for (const auto& v : inv.SubRoles) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The domain after the first "@", as written; empty without "@".
std::string DomainAsWritten(const std::string& email) {
  auto at = email.find('@');
  return at == std::string::npos ? std::string() : email.substr(at + 1);
}

Result<Uuid> ResolveTenant(const Context& ctx, data::Tx& tx, const data::Invitation& inv, const NewAccount& a) {
  const std::string& tmpl = inv.RoleTemplate;
  if (tmpl == "researcher") {
    auto pool = tx.Tenant().Query().Where(data::tenant::Name(kResearcherPool)).Only(ctx);
    if (!pool.ok()) return ErrResearcherPoolMissing();
    return (*pool)->ID;
  }
  if (tmpl == "operator") {
    const std::string domain = DomainAsWritten(a.email);
    std::string name;
    if (invitepolicy::IsFreeEmailProvider(domain)) {
      name = Uuid::New().String();
    } else {
      name = std::string(strings::Trim(a.company_name));
      if (name.empty()) name = domain;
      if (name.empty()) return ErrCompanyNameRequired();
    }
    auto made = tx.Tenant().Create().SetName(name).Save(ctx);
    if (!made.ok()) {
      if (data::IsConstraintError(made.error())) return ErrTenantNameTaken();
      return made.error();
    }
    return (*made)->ID;
  }
  if (!inv.Edges.Tenant) {
    if (tmpl == "team_member") return NewError("team_member invitation missing tenant edge");
    return NewError("the invitation's organisation no longer exists");
  }
  return inv.Edges.Tenant->ID;
}

}  // namespace

Result<std::shared_ptr<data::User>> AcceptInvite(const Context& ctx, const data::Client& db, const std::string& token,
                                                 const NewAccount& a) {
  std::shared_ptr<data::User> created;
  Error err = data::WithTx(db, ctx, [&](data::Tx& tx) -> Error {
    const Time now = Time::Now();
    auto inv = tx.Invitation()
                   .Query()
                   .Where({data::invitation::TokenHash(tokenutil::Hash(token)), data::invitation::AcceptedAt.EQ(Time()),
                           data::invitation::ExpiresAt.GT(now)})
                   .With(data::invitation::Tenant)
                   .With(data::invitation::Inviter)
                   .Only(ctx);
    if (!inv.ok()) return data::IsNotFound(inv.error()) ? ErrInviteInvalid() : inv.error();
    const data::Invitation& in = **inv;
    if (!strings::EqualFold(a.email, in.InviteeEmail)) return ErrInviteEmailMismatch();
    auto tenant = ResolveTenant(ctx, tx, in, a);
    if (!tenant.ok()) return tenant.error();
    const std::vector<std::string> subs = SubRolesOf(in);
    std::string org_role, tlp;
    if (in.RoleTemplate == "operator") {
      auto n = tx.User().Query().Where(data::user::Tenant.HasWith({data::tenant::ID(*tenant)})).Count(ctx);
      if (!n.ok()) return n.error();
      if (*n == 0) org_role = "org_admin", tlp = "red";
    }
    if (std::find(subs.begin(), subs.end(), "org_admin") != subs.end()) org_role = "org_admin";
    auto create = tx.User()
                      .Create()
                      .SetEmail(a.email)
                      .SetUsername(a.username)
                      .SetFirstName(a.first_name)
                      .SetLastName(a.last_name)
                      .SetCountryCode(a.country_code)
                      .SetPassword(a.password_hash)
                      .SetEnabled(true)
                      .SetSessionExpire(Time())
                      .SetRoleType(in.RoleTemplate == "team_member" ? "operator" : in.RoleTemplate)
                      .SetTenantID(*tenant);
    if (!org_role.empty()) create.SetOrgRole(org_role);
    if (!tlp.empty()) create.SetTLP(tlp);
    auto user = create.Save(ctx);
    if (!user.ok()) return data::IsConstraintError(user.error()) ? ErrEmailOrUsernameTaken() : user.error();
    if (!subs.empty()) {
      std::optional<Uuid> inviter;
      if (in.Edges.Inviter) inviter = in.Edges.Inviter->ID;
      if (!inviter) return Wrap(NewError("loading inviter: the invitation has no inviter"), "applying sub_roles: ");
      for (const auto& r : subs) {
        auto g = kSubRoleGrants.find(r);
        if (g == kSubRoleGrants.end()) continue;
        auto ra = tx.RoleAssignment()
                      .Create()
                      .SetScopeType(g->second.scope_type)
                      .SetPermission(g->second.permission)
                      .SetScopeID(*tenant)
                      .SetUserID((*user)->ID)
                      .SetCreatedByID(*inviter)
                      .Save(ctx);
        if (!ra.ok()) return Wrap(Wrap(ra.error(), fmt::format("granting {}: ", r)), "applying sub_roles: ");
      }
    }
    // Conditional, so two acceptances of one invitation cannot both succeed.
    auto marked = tx.Invitation()
                      .Update()
                      .Where({data::invitation::ID(in.ID), data::invitation::AcceptedAt.EQ(Time())})
                      .SetAcceptedAt(now)
                      .Save(ctx);
    if (!marked.ok()) return marked.error();
    if (*marked == 0) return ErrInviteInvalid();
    created = *user;
    return Error();
  });
  if (err) return err;
  created->Unwrap();
  return created;
}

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
  if (in.email.empty() || in.username.empty() || in.password.empty()) {
    return http::Fail(400, "email, username, and password are required");
  }
  if (in.password.size() < 8) return http::Fail(400, "password must be at least 8 characters");
  auto hash = HashPassword(in.password);
  if (!hash.ok()) return http::Fail(500, "failed to hash password", hash.error());
  const Context& ctx = c.RequestContext();
  NewAccount a{in.email, in.username, *hash, in.first_name, in.last_name, in.country_code, in.company_name};
  if (!in.invite_token.empty()) {
    auto u = AcceptInvite(ctx, *s.db, in.invite_token, a);
    if (!u.ok()) return MapAcceptError(u.error());
    return SendOrderedJSON(c, 201, (*u)->ToJSON());
  }
  // Without an invitation: the tenant of the address's domain, and only one
  // that sign-up made for that domain.
  auto at = in.email.find('@');
  const std::string domain = at == std::string::npos ? in.email : in.email.substr(at + 1);
  const std::string note = SignUpNote(domain);
  auto tenant = tenant::EnsureByName(ctx, *s.db, domain, {[&note](data::TenantCreate& t) { t.SetNote(note); }});
  if (!tenant.ok()) return http::ServerFail("failed to ensure tenant", tenant.error());
  if ((*tenant)->Note != note) {
    return http::Fail(403, "this organisation does not accept sign-ups by email domain \u2014 ask for an invitation");
  }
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
    if (data::IsConstraintError(u.error())) return http::Fail(409, "email or username already taken");
    return http::ServerFail("failed to create user", u.error());
  }
  return SendOrderedJSON(c, 201, (*u)->ToJSON());
}

// ---- GET /invite/:token/ ----

Error PeekInvite(http::Ctx& c, const Services& s) {
  auto inv = s.db->Invitation()
                 .Query()
                 .Where({data::invitation::TokenHash(tokenutil::Hash(c.Param("token"))),
                         data::invitation::AcceptedAt.EQ(Time()), data::invitation::ExpiresAt.GT(Time::Now())})
                 .Only(c.RequestContext());
  if (!inv.ok()) {
    if (data::IsNotFound(inv.error())) return http::Fail(404, "invite not found or expired");
    return http::ServerFail("failed to look up invite", inv.error());
  }
  return SendOrderedJSON(c, 200,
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
  const auto* local = c.Locals(kUserLocal);
  if (!local || !*local) return http::Fail(401, "unauthorized");
  const data::User& u = **local;
  if (!u.Edges.Tenant) return http::Fail(401, "no tenant context");
  SendInviteInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.invitee_email.empty() || in.role_template.empty()) {
    return http::Fail(400, "invitee_email and role_template are required");
  }
  if (Error e = invitepolicy::ValidateInvitePolicy(&u, in.invitee_email, in.role_template)) {
    if (const auto* p = e.As<invitepolicy::PolicyError>()) return http::Fail(p->forbidden() ? 403 : 400, p->Message());
    return http::ServerFail(e.Message(), e);
  }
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
  auto create = s.db->Invitation()
                    .Create()
                    .SetInviteeEmail(in.invitee_email)
                    .SetRoleTemplate(in.role_template)
                    .SetTokenHash(tokenutil::Hash(*token))
                    .SetExpiresAt(Time::Now().Add(kInviteLifetimeNs))
                    .SetAcceptedAt(Time())
                    .SetTenantID(u.Edges.Tenant->ID)
                    .SetInviterID(u.ID);
  if (!subs.empty()) create.SetSubRoles(data::Json(subs));
  auto inv = create.Save(ctx);
  if (!inv.ok()) return http::ServerFail("failed to create invitation", inv.error());
  const std::string link = LinkBase(c) + "/invite/?token=" + *token;
  OJson out{{"id", (*inv)->ID.String()},
            {"invitee_email", (*inv)->InviteeEmail},
            {"role_template", (*inv)->RoleTemplate},
            {"sub_roles", subs.empty() ? OJson(nullptr) : OJson(subs)},
            {"expires_at", (*inv)->ExpiresAt.RFC3339()},
            {"token", *token},
            {"link", link},
            {"email_sent", false}};
  std::shared_ptr<const email::Sender> sender = s.mailer ? s.mailer->Resolve(ctx) : nullptr;
  if (!sender) {
    linelog::Warn("[invite] email disabled \u2014 inviter must share the link manually");
  } else if (Error e = sender->SendInvite(ctx, (*inv)->InviteeEmail, (*inv)->RoleTemplate, link)) {
    linelog::Error("[invite] failed to send invite email to {}: {}", (*inv)->InviteeEmail, e.Message());
    out["email_error"] = "failed to send invite email";
  } else {
    out["email_sent"] = true;
  }
  return SendOrderedJSON(c, 201, out);
}

}  // namespace

void RegisterSignUpRoutes(http::Router& api, const Services& s) {
  api.Post("/register/", http::Bind(SignUp, s));
  api.Get("/invite/:token/", http::Bind(PeekInvite, s));
}

void RegisterInviteRoute(http::Router& api, const Services& s) { api.Post("/invite/", http::Bind(SendInvite, s)); }

Result<std::shared_ptr<data::User>> AcceptInviteAnswering(const Context& ctx, const data::Client& db,
                                                          const InviteAcceptance& in) {
  NewAccount a{in.email, in.username, in.password_hash, in.first_name, in.last_name, in.country_code,
               in.company_name};
  auto u = AcceptInvite(ctx, db, in.token, a);
  if (!u.ok()) return MapAcceptError(u.error());
  return u;
}

}  // namespace nq::accounts
