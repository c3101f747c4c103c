/*
 * Serves the organisation record, its members and its invitations over HTTP. A handler first takes
 * the caller and tenant from the request locals, then parses path ids and the body, and leaves the
 * decision to the org:: service; the handlers hold no role check of their own. Failures of that
 * service go through MapError, while unreadable input is answered directly with 400. Member
 * changes empty the session cache after the service has succeeded and before the answer is sent.
 * RegisterOrgRoutes ties the paths to the handlers and hands the cluster guard on to the settings
 * routes.
 */
#include "api/org/org_routes.h"

#include <optional>

#include "accounts/org/org.h"
#include "api/caller/org_caller.h"
#include "accounts/signin/session_cache_hooks.h"
#include "midware/request_locals.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "core/settings.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/bind.h"

namespace nq::accounts {

// Three things can be missing: the local itself, the user it holds, and the user's tenant edge.
// Each gives nullptr, which the handlers turn into 401. The returned pointer is borrowed from the
// smart pointer in the request locals, so it must not be kept beyond the request.
const data::User* CallerWithTenant(const http::Ctx& c) {
  const auto* u = c.Locals(kUserLocal);
  if (!u || !*u || !(*u)->Edges.Tenant) return nullptr;
  return u->get();
}

// Dereferences the tenant edge without a check, so call it only on a user that CallerWithTenant
// has returned.
Uuid TenantOf(const data::User& u) { return u.Edges.Tenant->ID; }

namespace {

using OJson = nlohmann::ordered_json;

Error NoTenant() { return http::Fail(401, "no tenant context"); }

// A refusal of the membership service answers its own status and text; any
// other failure is the server's, with its whole text.
Error MapError(const Error& e) {
  // The test is on the error's own dynamic type, so a refusal must arrive unwrapped; one nested
  // inside another error would fall through to the server failure.
  if (const auto* r = dynamic_cast<const org::Refusal*>(e.get())) {
    return http::Fail(http::KindStatus(r->Kind()), r->Message());
  }
  return http::ServerFail(e.Message(), e);
}

// The error in the result is already a finished HTTP answer. Handlers return it as it is; MapError
// would turn the 400 into a server failure.
Result<Uuid> MemberID(const http::Ctx& c) {
  auto id = Uuid::Parse(c.Param("userId"));
  if (!id.ok()) return Error(http::Fail(400, "invalid user id"));
  return *id;
}

// Plain strings hold no difference between a missing field and an empty one; what an empty value
// means is for the membership service to decide.
struct InviteInput {
  std::string email;
  std::string role_type;
  std::vector<std::string> sub_roles;
};
NQ_BODY(InviteInput, NQ_FIELD(email) NQ_FIELD(role_type) NQ_FIELD(sub_roles))

struct ChangeRoleInput {
  std::string role_type;
  std::string org_role;
};
NQ_BODY(ChangeRoleInput, NQ_FIELD(role_type) NQ_FIELD(org_role))

struct ChangeMemberTLPInput {
  std::string tlp;
};
NQ_BODY(ChangeMemberTLPInput, NQ_FIELD(tlp))

struct ScopeRoleInput {
  std::string scope;
  // The initialiser matters: without it the flag would be indeterminate whenever parsing sets
  // nothing.
  bool grant = false;
};
NQ_BODY(ScopeRoleInput, NQ_FIELD(scope) NQ_FIELD(grant))

struct PasswordInput {
  std::string password;
};
NQ_BODY(PasswordInput, NQ_FIELD(password))

struct UpdateOrgInput {
  std::string name;
  std::string billing_email;
};
NQ_BODY(UpdateOrgInput, NQ_FIELD(name) NQ_FIELD(billing_email))

Error GetOrg(http::Ctx& c) {
  const data::User* u = CallerWithTenant(c);
  if (!u) return NoTenant();
  // The tenant was loaded together with the caller, so no query runs here and the handler needs no
  // Services.
  return SendJSON(c, 200, u->Edges.Tenant->ToJSON());
}

Error ListMembers(http::Ctx& c, const Services& s) {
  const data::User* u = CallerWithTenant(c);
  if (!u) return NoTenant();
  // With `limit` (and `offset`), one page, the count of all in X-Total-Count.
  std::optional<pagination::Window> window;
  int64_t total = 0;
  // Only `limit` switches paging on: a request with `offset` alone leaves the window empty and
  // gets the whole list.
  if (!c.Query("limit").empty()) window = pagination::Parse(c);
  // A null window asks for all members. The pointer refers to the local optional, which outlives
  // the call.
  auto members = org::ListMembers(c.RequestContext(), *s.db, TenantOf(*u), window ? &*window : nullptr, &total);
  if (!members.ok()) return MapError(members.error());
  if (window) c.Set("X-Total-Count", std::to_string(total));
  // Starting from array() makes an empty result answer [] rather than null. The fields are picked
  // one by one, so a new column of the member row stays out of the answer until it is added here.
  OJson out = OJson::array();
  for (const auto& m : *members) {
    out.push_back(OJson{{"id", m.ID.String()},
                        {"email", m.Email},
                        {"username", m.Username},
                        {"first_name", m.FirstName},
                        {"last_name", m.LastName},
                        {"role_type", m.RoleType},
                        {"org_role", m.OrgRole},
                        {"tlp", m.TLP},
                        {"enabled", m.Enabled},
                        {"verified", m.Verified},
                        {"created_at", m.CreatedAt},
                        {"is_graph_admin", m.IsGraphAdmin},
                        {"is_consortium_admin", m.IsConsortiumAdmin},
                        {"is_api_admin", m.IsAPIAdmin},
                        {"is_cluster_admin", m.IsClusterAdmin}});
  }
  return SendJSON(c, 200, out);
}

Error InviteMember(http::Ctx& c, const Services& s) {
  const data::User* u = CallerWithTenant(c);
  if (!u) return NoTenant();
  InviteInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  // LinkBase is evaluated here because it needs the protocol and host of this request.
  auto r = org::InviteMember(c.RequestContext(), *s.db, *u, LinkBase(c), TenantOf(*u), in.email, in.role_type,
                             in.sub_roles);
  if (!r.ok()) return MapError(r.error());
  // The 7 days in the note are fixed text, while the expiry itself is not set here; if it changes
  // in the service, this sentence has to change too.
  return SendJSON(c, 201,
                         OJson{{"invitation_id", r->InvitationID.String()},
                               {"invitee_email", r->InviteeEmail},
                               {"invite_token", r->InviteToken},
                               {"invite_link", r->InviteLink},
                               {"note", "share the invite_link with the user \u2014 it expires in 7 days"}});
}

Error ListInvitations(http::Ctx& c, const Services& s) {
  const data::User* u = CallerWithTenant(c);
  if (!u) return NoTenant();
  auto list = org::ListPendingInvitations(c.RequestContext(), *s.db, *u, TenantOf(*u));
  if (!list.ok()) return MapError(list.error());
  OJson out = OJson::array();
  for (const auto& i : *list) {
    out.push_back(OJson{{"id", i.ID.String()},
                        {"invitee_email", i.InviteeEmail},
                        {"role_template", i.RoleTemplate},
                        {"invited_by", i.InviterEmail},
                        {"created_at", i.CreatedAt},
                        {"expires_at", i.ExpiresAt}});
  }
  return SendJSON(c, 200, out);
}

Error RevokeInvitation(http::Ctx& c, const Services& s) {
  const data::User* u = CallerWithTenant(c);
  if (!u) return NoTenant();
  auto id = Uuid::Parse(c.Param("id"));
  if (!id.ok()) return http::Fail(400, "invalid invitation id");
  if (Error e = org::RevokeInvitation(c.RequestContext(), *s.db, *u, TenantOf(*u), *id)) return MapError(e);
  c.Status(204);
  return c.Send("");
}

// The session cache is emptied after every successful member change, so the
// member's new role, clearance or disabled state counts on the next request.
Error RemoveMember(http::Ctx& c, const Services& s) {
  const data::User* u = CallerWithTenant(c);
  if (!u) return NoTenant();
  auto id = MemberID(c);
  if (!id.ok()) return id.error();
  if (Error e = org::RemoveMember(c.RequestContext(), *s.db, *u, TenantOf(*u), *id)) return MapError(e);
  // Placed after the error return, so a refused removal leaves the cache alone.
  ClearCachedSessions();
  c.Status(204);
  return c.Send("");
}

Error ChangeRole(http::Ctx& c, const Services& s) {
  const data::User* u = CallerWithTenant(c);
  if (!u) return NoTenant();
  auto id = MemberID(c);
  if (!id.ok()) return id.error();
  ChangeRoleInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  // Tenant and member id are both Uuid, so swapping them would still compile; the tenant comes
  // first in these service calls.
  auto m = org::ChangeRole(c.RequestContext(), *s.db, *u, in.role_type, in.org_role, TenantOf(*u), *id);
  if (!m.ok()) return MapError(m.error());
  ClearCachedSessions();
  return SendJSON(c, 200, (*m)->ToJSON());
}

Error ChangeMemberTLP(http::Ctx& c, const Services& s) {
  const data::User* u = CallerWithTenant(c);
  if (!u) return NoTenant();
  auto id = MemberID(c);
  if (!id.ok()) return id.error();
  ChangeMemberTLPInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  auto m = org::SetMemberTLP(c.RequestContext(), *s.db, *u, in.tlp, TenantOf(*u), *id);
  if (!m.ok()) return MapError(m.error());
  ClearCachedSessions();
  return SendJSON(c, 200, (*m)->ToJSON());
}

Error SetScopeRole(http::Ctx& c, const Services& s) {
  const data::User* u = CallerWithTenant(c);
  if (!u) return NoTenant();
  auto id = MemberID(c);
  if (!id.ok()) return id.error();
  ScopeRoleInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (Error e = org::SetScopeRole(c.RequestContext(), *s.db, *u, in.scope, in.grant, TenantOf(*u), *id)) {
    return MapError(e);
  }
  ClearCachedSessions();
  // The service call returns nothing but an error, so the answer repeats the requested scope and
  // flag instead of re-reading the member.
  return SendJSON(c, 200, OJson{{"scope", in.scope}, {"granted", in.grant}});
}

Error ResetMemberPassword(http::Ctx& c, const Services& s) {
  const data::User* u = CallerWithTenant(c);
  if (!u) return NoTenant();
  auto id = MemberID(c);
  if (!id.ok()) return id.error();
  PasswordInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (Error e = org::ResetMemberPassword(c.RequestContext(), *s.db, *u, in.password, TenantOf(*u), *id)) {
    return MapError(e);
  }
  // No role changes here, but a session cached before the reset must not go on answering for this
  // member.
  ClearCachedSessions();
  return SendJSON(c, 200, OJson{{"message", "password reset \u2014 user must log in again"}});
}

Error UpdateOrg(http::Ctx& c, const Services& s) {
  const data::User* u = CallerWithTenant(c);
  if (!u) return NoTenant();
  UpdateOrgInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  auto t = org::UpdateOrg(c.RequestContext(), *s.db, *u, in.name, in.billing_email, TenantOf(*u));
  if (!t.ok()) return MapError(t.error());
  return SendJSON(c, 200, (*t)->ToJSON());
}

}  // namespace

// Gives the front-end URL from the settings, or the request's own protocol and host when there is
// none. A local deployment without an explicitly given public URL drops the settings value first,
// so its links lead back to the host the request came in on.
std::string LinkBase(const http::Ctx& c) {
  const settings::Settings& st = settings::Get();
  std::string base = st.host.FrontendURL();
  if (st.deployment == "local" && !st.public_url_given) base.clear();
  if (base.empty()) base = std::string(c.Protocol()) + "://" + std::string(c.Hostname());
  return base;
}

// Publishing and cluster settings and the logo (org_settings.cc).
void RegisterOrgSettingsRoutes(http::Router& api, const Services& s, http::Handler cluster_admin);

void RegisterOrgRoutes(http::Router& api, const Services& s, http::Handler cluster_admin) {
  // GetOrg takes only the request context and is registered as it is; handlers with a second
  // parameter need Bind to fix it.
  api.Get("/org/", GetOrg);
  api.Get("/org/members/", http::Bind(ListMembers, s));
  api.Post("/org/members/invite/", http::Bind(InviteMember, s));
  api.Get("/org/invitations/", http::Bind(ListInvitations, s));
  api.Delete("/org/invitations/:id/", http::Bind(RevokeInvitation, s));
  // The placeholder name must stay the one that MemberID reads with Param.
  api.Delete("/org/members/:userId/", http::Bind(RemoveMember, s));
  api.Put("/org/members/:userId/role/", http::Bind(ChangeRole, s));
  api.Put("/org/members/:userId/tlp/", http::Bind(ChangeMemberTLP, s));
  api.Put("/org/members/:userId/scope-role/", http::Bind(SetScopeRole, s));
  api.Post("/org/members/:userId/reset-password/", http::Bind(ResetMemberPassword, s));
  api.Put("/org/", http::Bind(UpdateOrg, s));
  // The guard is moved because this is its last use; none of the routes above is registered behind
  // it.
  RegisterOrgSettingsRoutes(api, s, std::move(cluster_admin));
}

}  // namespace nq::accounts
