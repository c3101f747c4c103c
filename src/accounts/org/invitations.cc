/*
 * Turns an invitation token into a user account inside one transaction. AcceptInvite finds the
 * open invitation by the token's hash, checks the address, lets ResolveTenant pick or create the
 * tenant, saves the user, adds grants for the sub-roles and marks the invitation accepted last. An
 * error at any step leaves the callback early, and the caller gets that error and no user. The
 * order matters: the user needs the tenant's id, and the grants need the user's.
 */
#include "accounts/org/invitations.h"

#include "accounts/org/invitepolicy.h"
#include "accounts/signin/tokenutil.h"
#include "core/strings.h"
#include "core/time.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/invitation.h"
#include "data/gen/role_assignment.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

namespace nq::accounts {

// Each function holds one static error built on first use, so callers in other files do not depend
// on the order in which globals are initialised.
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

constexpr const char* kResearcherPool = "nqx-bounty";

struct Grant {
  const char* scope_type;
  const char* permission;
};
// Maps a sub-role name to the grant it creates. The scopes "graph" and "cluster_admin" are the
// ones ComputeCapsAndOperator asks about, so renaming either here would cost new members those
// flags.
const std::map<std::string, Grant> kSubRoleGrants = {{"graph_admin", {"graph", "rwa"}},
                                                     {"consortium_admin", {"consortium", "rwa"}},
                                                     {"api_admin", {"api_admin", "rwa"}},
                                                     {"cluster_admin", {"cluster_admin", "rwa"}},
                                                     {"org_read", {"org_read", "r"}}};

// Tolerates odd stored JSON: a value that is no array gives an empty list, and elements that are
// not text are dropped.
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

// Picks the tenant by role template: a shared existing one for "researcher", a newly created one
// for "operator", and the invitation's own for the rest.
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
    // A free mail domain says nothing about the organisation, so the tenant gets a random unique
    // name and company_name is ignored.
    if (invitepolicy::IsFreeEmailProvider(domain)) {
      name = Uuid::New().String();
    } else {
      name = std::string(strings::Trim(a.company_name));
      if (name.empty()) name = domain;
      if (name.empty()) return ErrCompanyNameRequired();
    }
    auto made = tx.Tenant().Create().SetName(name).Save(ctx);
    if (!made.ok()) {
      // A clash of names is detected by the database constraint at the insert, not by a look-up
      // beforehand, which two concurrent sign-ups could both pass.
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
    // Only the hash of the token is compared. A zero AcceptedAt means not yet accepted; used,
    // expired and unknown tokens all end in the same ErrInviteInvalid.
    auto inv = tx.Invitation()
                   .Query()
                   .Where({data::invitation::TokenHash(tokenutil::Hash(token)), data::invitation::AcceptedAt.EQ(Time()),
                           data::invitation::ExpiresAt.GT(now)})
                   .With(data::invitation::Tenant)
                   .With(data::invitation::Inviter)
                   .Only(ctx);
    if (!inv.ok()) return data::IsNotFound(inv.error()) ? ErrInviteInvalid() : inv.error();
    const data::Invitation& in = **inv;
    // Comes before ResolveTenant so that a wrong address creates no tenant.
    if (!strings::EqualFold(a.email, in.InviteeEmail)) return ErrInviteEmailMismatch();
    auto tenant = ResolveTenant(ctx, tx, in, a);
    if (!tenant.ok()) return tenant.error();
    const std::vector<std::string> subs = SubRolesOf(in);
    std::string org_role, tlp;
    if (in.RoleTemplate == "operator") {
      // Counted before the new user is saved, so 0 means the tenant has no members yet and this
      // operator becomes its administrator with TLP "red".
      auto n = tx.User().Query().Where(data::user::Tenant.HasWith({data::tenant::ID(*tenant)})).Count(ctx);
      if (!n.ok()) return n.error();
      if (*n == 0) org_role = "org_admin", tlp = "red";
    }
    // This sub-role is a field on the user, not a grant: it has no entry in kSubRoleGrants, so the
    // loop below skips it.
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
      // Checked before the loop, so an invitation whose only sub-role is "org_admin" also needs an
      // inviter, although it writes no grant.
      if (!inviter) return Wrap(NewError("loading inviter: the invitation has no inviter"), "applying sub_roles: ");
      for (const auto& r : subs) {
        auto g = kSubRoleGrants.find(r);
        // Unknown names are skipped without an error.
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
    // No row changed means another acceptance came first; the error has WithTx abandon the tenant,
    // user and grants made above.
    if (*marked == 0) return ErrInviteInvalid();
    // Set as the last step, so created stays null on every error path.
    created = *user;
    return Error();
  });
  if (err) return err;
  // The user was saved through the transaction, which is over by now, so it is unwrapped only
  // here, after the error check.
  created->Unwrap();
  return created;
}

}  // namespace nq::accounts
