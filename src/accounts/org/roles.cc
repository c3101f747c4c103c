/*
 * Decides role questions from two sources: the role fields of a user and its list of role
 * assignments. HasPermission does the matching for a scope id, and the per-user checks reach it
 * through UserHasScopeAdmin once IsOrgAdmin has said no. A missing tenant or grant gives false
 * there, whereas MayWriteGraph starts from yes and lets grants take the right away.
 */
#include "accounts/org/roles.h"

#include "data/gen/role_assignment.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

namespace nq::accounts {
namespace {

bool UserHasScopeAdmin(const data::User& u, std::string_view scope_type) {
  if (IsOrgAdmin(u)) return true;
  // Tested after IsOrgAdmin, so an organisation administrator passes with no tenant loaded; others
  // need its ID as the scope id.
  if (!u.Edges.Tenant) return false;
  return HasPermission(u.Edges.RoleAssignments, scope_type, "a", u.Edges.Tenant->ID);
}

}  // namespace

bool HasPermission(const RoleAssignments& ras, std::string_view scope_type, std::string_view letter,
                   const Uuid& scope_id) {
  for (const auto& ra : ras) {
    // Null entries are skipped. The letter may stand anywhere in the text: "rwa" matches "w".
    if (ra && ra->ScopeType == scope_type && ra->ScopeID == scope_id &&
        ra->Permission.find(letter) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool IsAdmin(const RoleAssignments& ras) {
  for (const auto& ra : ras) {
    if (ra && ra->ScopeType == "tenant" && ra->Permission.find('a') != std::string::npos) return true;
  }
  return false;
}

bool IsGraphAdmin(const RoleAssignments& ras, const Uuid& tenant_id) {
  return HasPermission(ras, "graph", "a", tenant_id);
}

bool IsConsortiumAdmin(const RoleAssignments& ras, const Uuid& tenant_id) {
  return HasPermission(ras, "consortium", "a", tenant_id);
}

bool IsOrgAdmin(const data::User& u) {
  return u.RoleType == "admin" || (u.RoleType == "operator" && u.OrgRole == "org_admin");
}

bool IsGraphAdminUser(const data::User& u) { return UserHasScopeAdmin(u, "graph"); }
bool IsConsortiumAdminUser(const data::User& u) { return UserHasScopeAdmin(u, "consortium"); }
bool IsAPIAdminUser(const data::User& u) { return UserHasScopeAdmin(u, "api_admin"); }
bool IsClusterAdminUser(const data::User& u) { return UserHasScopeAdmin(u, "cluster_admin"); }

bool MayWriteGraph(const data::User& u) {
  const auto& ras = u.Edges.RoleAssignments;
  if (IsOrgAdmin(u) || IsAdmin(ras)) return true;
  if (!u.Edges.Tenant) return false;
  const Uuid tenant = u.Edges.Tenant->ID;
  // The order decides: an "org_read" grant refuses even beside a "graph" grant with "w". Without
  // it, "graph" with "r" gives false, "graph" with "rw" gives true.
  if (HasPermission(ras, "org_read", "", tenant)) return false;
  if (HasPermission(ras, "graph", "", tenant)) return HasPermission(ras, "graph", "w", tenant);
  return true;
}

}  // namespace nq::accounts
