#include "accounts/org/org.h"

#include "accounts/org/audit_row.h"
#include "accounts/org/invitepolicy.h"
#include "accounts/signin/password.h"
#include "accounts/org/roles.h"
#include "accounts/signin/session_cache_hooks.h"
#include "accounts/signin/tokenutil.h"
#include "core/settings.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/invitation.h"
#include "data/gen/refresh_token.h"
#include "data/gen/role_assignment.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

namespace nq::accounts::org {
namespace {

const std::set<std::string> kRoleTypes = {"admin", "operator", "researcher"};
const std::set<std::string> kOrgRoles = {"org_admin"};
const std::vector<std::string> kScopeRoles = {"graph", "consortium", "api_admin", "cluster_admin"};
const std::set<std::string> kSubRoles = {"org_admin",     "graph_admin", "consortium_admin",
                                         "api_admin",     "cluster_admin", "org_read"};
const std::map<std::string, int> kTLPLevels = {{"white", 0}, {"green", 1}, {"amber", 2}, {"red", 3}};

constexpr int64_t kInviteLifetimeNs = int64_t{168} * 3600 * 1000000000;

Error Refuse(ErrorKind kind, std::string message, std::string field = {}) {
  return Error(std::make_shared<Refusal>(kind, std::move(field), std::move(message)));
}
Error Forbidden(std::string m) { return Refuse(ErrorKind::kForbidden, std::move(m)); }
Error Invalid(std::string field, std::string m) { return Refuse(ErrorKind::kInvalidInput, std::move(m), std::move(field)); }

std::string SortedKeys(const std::set<std::string>& s) {
  std::string out;
  for (const auto& k : s) out += (out.empty() ? "" : "|") + k;
  return out;
}

bool IsPlatformAdmin(const data::User& u) { return u.RoleType == "admin"; }
bool IsOperatorOrgAdmin(const data::User& u) { return u.RoleType == "operator" && u.OrgRole == "org_admin"; }

void Audit(const Context& ctx, const data::Client& db, const std::string& action, const std::string& type,
           const data::User& actor, const Uuid& tenant, const Uuid& resource) {
  (void)WriteAuditRow(db, ctx, {action, type, resource, actor.ID, tenant});
}

Result<std::shared_ptr<data::User>> FindMember(const Context& ctx, const data::Client& db, const Uuid& tenant_id,
                                               const Uuid& member_id) {
  auto m = db.User()
               .Query()
               .Where({data::user::ID(member_id), data::user::Tenant.HasWith({data::tenant::ID(tenant_id)})})
               .Only(ctx);
  if (m.ok()) return m;
  if (data::IsNotFound(m.error())) return Refuse(ErrorKind::kNotFound, "member not found");
  return Wrap(m.error(), "finding member: ");
}

// An organisation administrator who is not a platform administrator never
// changes a platform administrator's account.
Error GuardPlatformAdmin(const data::User& caller, const data::User& member, const char* what) {
  if (IsPlatformAdmin(member) && !IsPlatformAdmin(caller)) {
    return Forbidden(std::string("only platform admins can ") + what + " a platform admin");
  }
  return Error();
}

}  // namespace

bool IsInvitationSubRole(const std::string& s) { return kSubRoles.count(s) > 0; }

Error RevokeSignIns(const Context& ctx, const data::Client& db, const Uuid& user_id) {
  DropCachedSessionsOf(user_id);
  auto n = db.RefreshToken()
               .Update()
               .Where({data::refreshtoken::User.HasWith({data::user::ID.EQ(user_id)}),
                       data::refreshtoken::RevokedAt.EQ(Time())})
               .SetRevokedAt(Time::Now())
               .Save(ctx);
  if (!n.ok()) return Wrap(n.error(), "revoking refresh tokens: ");
  return Error();
}

Result<std::vector<MemberResp>> ListMembers(const Context& ctx, const data::Client& db, const Uuid& tenant_id,
                                            const pagination::Window* window, int64_t* total) {
  const auto of_tenant = [&] { return db.User().Query().Where(data::user::Tenant.HasWith({data::tenant::ID(tenant_id)})); };
  auto query = of_tenant().Order(data::user::CreatedAt.Asc()).Order(data::user::ID.Asc());
  if (window) {
    query.Limit(static_cast<int>(window->limit)).Offset(static_cast<int>(window->offset));
    if (total) {
      auto n = of_tenant().Count(ctx);
      if (!n.ok()) return Wrap(n.error(), "counting members: ");
      *total = *n;
    }
  }
  auto users = query.All(ctx);
  if (!users.ok()) return Wrap(users.error(), "listing members: ");
  auto ras = db.RoleAssignment()
                 .Query()
                 .Where({data::roleassignment::ScopeID.EQ(tenant_id), data::roleassignment::ScopeType.In(kScopeRoles)})
                 .With(data::roleassignment::User)
                 .All(ctx);
  if (!ras.ok()) return Wrap(ras.error(), "loading delegated role assignments: ");
  std::map<std::string, std::set<Uuid>> holders;
  for (const auto& ra : *ras) {
    if (!ra->Edges.User || ra->Permission.find('a') == std::string::npos) continue;
    holders[ra->ScopeType].insert(ra->Edges.User->ID);
  }
  auto holds = [&](const char* scope, const Uuid& id) { return holders[scope].count(id) > 0; };
  std::vector<MemberResp> out;
  out.reserve(users->size());
  for (const auto& u : *users) {
    MemberResp m;
    m.ID = u->ID;
    m.Email = u->Email;
    m.Username = u->Username;
    m.FirstName = u->FirstName;
    m.LastName = u->LastName;
    m.RoleType = u->RoleType;
    m.OrgRole = u->OrgRole;
    m.TLP = u->TLP;
    m.Enabled = u->Enabled;
    m.Verified = u->Verified;
    m.CreatedAt = u->CreatedAt.RFC3339();
    const bool all = IsOrgAdmin(*u);
    m.IsGraphAdmin = all || holds("graph", u->ID);
    m.IsConsortiumAdmin = all || holds("consortium", u->ID);
    m.IsAPIAdmin = all || holds("api_admin", u->ID);
    m.IsClusterAdmin = all || holds("cluster_admin", u->ID);
    out.push_back(std::move(m));
  }
  return out;
}

Result<InviteResult> InviteMember(const Context& ctx, const data::Client& db, const data::User& caller,
                                  const std::string& base_url, const Uuid& tenant_id, const std::string& email,
                                  std::string role_type, const std::vector<std::string>& sub_roles) {
  if (!IsOrgAdmin(caller)) return Forbidden("only admins and operator org_admins can invite members");
  if (role_type.empty()) role_type = "operator";
  if (Error e = invitepolicy::ValidateInvitePolicy(&caller, email, role_type)) {
    if (const auto* p = e.As<invitepolicy::PolicyError>()) {
      return p->forbidden() ? Forbidden(p->message()) : Invalid(p->field(), p->message());
    }
    return e;
  }
  auto taken = db.User().Query().Where(data::user::Email(email)).Exist(ctx);
  if (!taken.ok()) return Wrap(taken.error(), "checking email uniqueness: ");
  if (*taken) return Refuse(ErrorKind::kConflict, "email already registered");
  const Time now = Time::Now();
  auto pending = db.Invitation()
                     .Query()
                     .Where({data::invitation::InviteeEmail(email), data::invitation::AcceptedAt.EQ(Time()),
                             data::invitation::ExpiresAt.GT(now)})
                     .Exist(ctx);
  if (!pending.ok()) return Wrap(pending.error(), "checking pending invitations: ");
  if (*pending) return Refuse(ErrorKind::kConflict, "a pending invitation already exists for this email");
  std::vector<std::string> kept;
  for (const auto& r : sub_roles) {
    if (r.empty()) continue;
    if (!IsInvitationSubRole(r)) return Invalid("sub_roles", "unknown sub_role: " + r);
    kept.push_back(r);
  }
  auto tenant = db.Tenant().Get(ctx, tenant_id);
  if (!tenant.ok()) return Wrap(tenant.error(), "loading tenant: ");
  auto token = tokenutil::New();
  if (!token.ok()) return Wrap(token.error(), "generating invite token: ");
  std::string tmpl = role_type == "admin" ? "admin" : role_type == "researcher" ? "researcher" : "team_member";
  auto create = db.Invitation()
                    .Create()
                    .SetInviteeEmail(email)
                    .SetRoleTemplate(tmpl)
                    .SetTokenHash(tokenutil::Hash(*token))
                    .SetExpiresAt(now.Add(kInviteLifetimeNs))
                    .SetAcceptedAt(Time())
                    .SetTenantID(tenant_id)
                    .SetInviterID(caller.ID);
  if (tmpl == "team_member" && !kept.empty()) create.SetSubRoles(data::Json(kept));
  auto inv = create.Save(ctx);
  if (!inv.ok()) return Wrap(inv.error(), "creating invitation: ");
  std::string base = base_url.empty() ? settings::Get().host.FrontendURL() : base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  InviteResult r;
  r.InvitationID = (*inv)->ID;
  r.InviteeEmail = email;
  r.InviteToken = *token;
  if (!base.empty()) r.InviteLink = base + "/invite/?token=" + *token;
  Audit(ctx, db, "invite", "invitation", caller, tenant_id, (*inv)->ID);
  return r;
}

Result<std::vector<PendingInvitation>> ListPendingInvitations(const Context& ctx, const data::Client& db,
                                                              const data::User& caller, const Uuid& tenant_id) {
  if (!IsOrgAdmin(caller)) return Forbidden("only admins and operator org_admins can view invitations");
  namespace inv = data::invitation;
  auto rows = db.Invitation()
                  .Query()
                  .Where({inv::Tenant.HasWith({data::tenant::ID(tenant_id)}), inv::AcceptedAt.EQ(Time()),
                          inv::ExpiresAt.GT(Time::Now())})
                  .With(inv::Inviter)
                  .Order(inv::CreatedAt.Desc())
                  .Order(inv::ID.Desc())
                  .All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "listing invitations: ");
  std::vector<PendingInvitation> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back({r->ID, r->InviteeEmail, r->RoleTemplate, r->Edges.Inviter ? r->Edges.Inviter->Email : "",
                   r->CreatedAt.RFC3339(), r->ExpiresAt.RFC3339()});
  }
  return out;
}

Error RevokeInvitation(const Context& ctx, const data::Client& db, const data::User& caller, const Uuid& tenant_id,
                       const Uuid& invitation_id) {
  if (!IsOrgAdmin(caller)) return Forbidden("only admins and operator org_admins can revoke invitations");
  namespace inv = data::invitation;
  // Conditional on the invitation still pending: an accepted one stays.
  auto n = db.Invitation()
               .Delete()
               .Where({inv::ID(invitation_id), inv::Tenant.HasWith({data::tenant::ID(tenant_id)}),
                       inv::AcceptedAt.EQ(Time())})
               .Exec(ctx);
  if (!n.ok()) return Wrap(n.error(), "revoking invitation: ");
  if (*n == 0) return Refuse(ErrorKind::kNotFound, "invitation not found");
  Audit(ctx, db, "revoke", "invitation", caller, tenant_id, invitation_id);
  return Error();
}

Error RemoveMember(const Context& ctx, const data::Client& db, const data::User& caller, const Uuid& tenant_id,
                   const Uuid& member_id) {
  if (!IsOrgAdmin(caller)) return Forbidden("only admins and operator org_admins can remove members");
  if (member_id == caller.ID) return Invalid("userId", "cannot remove yourself");
  auto m = FindMember(ctx, db, tenant_id, member_id);
  if (!m.ok()) return m.error();
  if (Error e = GuardPlatformAdmin(caller, **m, "remove")) return e;
  if (Error e = db.User().UpdateOneID(member_id).SetEnabled(false).ClearSessionID().Exec(ctx)) {
    return Wrap(e, "disabling member: ");
  }
  if (Error e = RevokeSignIns(ctx, db, member_id)) return Wrap(e, "disabling member: ");
  Audit(ctx, db, "remove", "user", caller, tenant_id, member_id);
  return Error();
}

Result<std::shared_ptr<data::User>> ChangeRole(const Context& ctx, const data::Client& db, const data::User& caller,
                                               const std::string& role_type, const std::string& org_role,
                                               const Uuid& tenant_id, const Uuid& member_id) {
  const bool platform = IsPlatformAdmin(caller);
  if (platform) {
    if (role_type.empty()) return Invalid("role_type", "role_type is required");
  } else if (IsOperatorOrgAdmin(caller)) {
    if (role_type == "admin") return Forbidden("operator org_admins cannot grant platform admin role");
    if (role_type.empty() && org_role.empty()) return Invalid("role_type", "role_type or org_role is required");
  } else {
    return Forbidden("only admins and operator org_admins can change roles");
  }
  if (!role_type.empty() && !kRoleTypes.count(role_type)) {
    return Invalid("role_type", "role_type must be one of " + SortedKeys(kRoleTypes));
  }
  if (!org_role.empty() && !kOrgRoles.count(org_role)) {
    return Invalid("org_role", "org_role must be one of " + SortedKeys(kOrgRoles));
  }
  auto m = FindMember(ctx, db, tenant_id, member_id);
  if (!m.ok()) return m.error();
  if (Error e = GuardPlatformAdmin(caller, **m, "change the role of")) return e;
  auto upd = db.User().UpdateOneID(member_id);
  if (!role_type.empty()) upd.SetRoleType(role_type);
  if (!org_role.empty()) {
    upd.SetOrgRole(org_role);
  } else if (!platform) {
    upd.ClearOrgRole();
  }
  auto saved = upd.Save(ctx);
  if (!saved.ok()) return Wrap(saved.error(), "updating role: ");
  Audit(ctx, db, "change_role", "user", caller, tenant_id, member_id);
  return saved;
}

Error SetScopeRole(const Context& ctx, const data::Client& db, const data::User& caller, const std::string& scope,
                   bool grant, const Uuid& tenant_id, const Uuid& member_id) {
  if (!IsOrgAdmin(caller)) return Forbidden("only tenant admins can manage delegated roles");
  if (std::find(kScopeRoles.begin(), kScopeRoles.end(), scope) == kScopeRoles.end()) {
    return Invalid("scope", "unknown or unmanageable scope role");
  }
  auto m = FindMember(ctx, db, tenant_id, member_id);
  if (!m.ok()) return m.error();
  const auto mine = std::vector<data::Pred<data::RoleAssignment>>{
      data::roleassignment::User.HasWith({data::user::ID(member_id)}), data::roleassignment::ScopeType(scope),
      data::roleassignment::ScopeID.EQ(tenant_id)};
  if (grant) {
    auto has = db.RoleAssignment().Query().Where(mine).Exist(ctx);
    if (!has.ok()) return Wrap(has.error(), fmt::format("checking existing {} role: ", scope));
    if (!*has) {
      auto made = db.RoleAssignment()
                      .Create()
                      .SetScopeType(scope)
                      .SetScopeID(tenant_id)
                      .SetPermission("rwa")
                      .SetUserID(member_id)
                      .SetCreatedByID(caller.ID)
                      .Save(ctx);
      if (!made.ok()) return Wrap(made.error(), fmt::format("granting {}: ", scope));
    }
  } else {
    auto gone = db.RoleAssignment().Delete().Where(mine).Exec(ctx);
    if (!gone.ok()) return Wrap(gone.error(), fmt::format("revoking {}: ", scope));
  }
  Audit(ctx, db, (grant ? "grant_" : "revoke_") + scope, "user", caller, tenant_id, member_id);
  return Error();
}

Error ResetMemberPassword(const Context& ctx, const data::Client& db, const data::User& caller,
                          const std::string& password, const Uuid& tenant_id, const Uuid& member_id) {
  if (!IsOrgAdmin(caller)) return Forbidden("only admins and operator org_admins can reset passwords");
  if (password.size() < 8) return Invalid("password", "password must be at least 8 characters");
  auto m = FindMember(ctx, db, tenant_id, member_id);
  if (!m.ok()) return m.error();
  if (Error e = GuardPlatformAdmin(caller, **m, "reset the password of")) return e;
  auto hash = HashPassword(password);
  if (!hash.ok()) return Wrap(hash.error(), "hashing password: ");
  if (Error e = db.User().UpdateOneID(member_id).SetPassword(*hash).ClearSessionID().Exec(ctx)) {
    return Wrap(e, "resetting password: ");
  }
  if (Error e = RevokeSignIns(ctx, db, member_id)) return Wrap(e, "resetting password: ");
  Audit(ctx, db, "reset_password", "user", caller, tenant_id, member_id);
  return Error();
}

Result<std::shared_ptr<data::User>> SetMemberTLP(const Context& ctx, const data::Client& db,
                                                 const data::User& caller, const std::string& tlp,
                                                 const Uuid& tenant_id, const Uuid& member_id) {
  if (!IsOrgAdmin(caller)) return Forbidden("only admins and operator org_admins can change member tlp");
  auto want = kTLPLevels.find(tlp);
  if (want == kTLPLevels.end()) return Invalid("tlp", "tlp must be one of white|green|amber|red");
  if (!IsPlatformAdmin(caller)) {
    auto own = kTLPLevels.find(caller.TLP);
    if (own == kTLPLevels.end()) return Forbidden("actor tlp is unrecognised; cannot delegate clearance");
    if (want->second > own->second) return Forbidden("cannot grant a member higher tlp than your own");
    if (member_id == caller.ID) return Invalid("userId", "use the platform admin endpoint to change your own tlp");
  }
  auto m = FindMember(ctx, db, tenant_id, member_id);
  if (!m.ok()) return m.error();
  auto saved = db.User().UpdateOneID(member_id).SetTLP(tlp).Save(ctx);
  if (!saved.ok()) return Wrap(saved.error(), "updating member tlp: ");
  Audit(ctx, db, "change_tlp", "user", caller, tenant_id, member_id);
  return saved;
}

Result<std::shared_ptr<data::Tenant>> UpdateOrg(const Context& ctx, const data::Client& db, const data::User& caller,
                                                const std::string& name, const std::string& billing_email,
                                                const Uuid& tenant_id) {
  if (!IsOrgAdmin(caller)) return Forbidden("only admins and operator org_admins can edit org settings");
  auto upd = db.Tenant().UpdateOneID(tenant_id);
  if (!name.empty()) upd.SetName(name);
  if (!billing_email.empty()) upd.SetBillingEmail(billing_email);
  auto saved = upd.Save(ctx);
  if (!saved.ok()) return Wrap(saved.error(), "updating organization: ");
  Audit(ctx, db, "update", "tenant", caller, tenant_id, tenant_id);
  return saved;
}

}  // namespace nq::accounts::org
