// Role checks over a user's own role fields and its role assignments. Pure:
// they read the records they are given and never fail; missing data (no
// tenant loaded, no assignments) makes them false. Comparisons are exact.
#pragma once

#include "core/uuid.h"

#include <memory>
#include <string_view>
#include <vector>

namespace nq::data {
class User;
class RoleAssignment;
}  // namespace nq::data

namespace nq::accounts {

using RoleAssignments = std::vector<std::shared_ptr<data::RoleAssignment>>;

// Some assignment has exactly this scope type and scope id and a permission
// text containing `letter` (an empty letter is contained in every text).
bool HasPermission(const RoleAssignments& ras, std::string_view scope_type, std::string_view letter,
                   const Uuid& scope_id);
// Platform administrator: a "tenant" assignment with "a", whatever its scope id.
bool IsAdmin(const RoleAssignments& ras);
bool IsGraphAdmin(const RoleAssignments& ras, const Uuid& tenant_id);
bool IsConsortiumAdmin(const RoleAssignments& ras, const Uuid& tenant_id);

// role_type "admin", or "operator" with org_role "org_admin".
bool IsOrgAdmin(const data::User& u);
// IsOrgAdmin, else the delegated scope role on the user's own (loaded) tenant.
bool IsGraphAdminUser(const data::User& u);
bool IsConsortiumAdminUser(const data::User& u);
bool IsAPIAdminUser(const data::User& u);
bool IsClusterAdminUser(const data::User& u);
// May write the graph of the user's own (loaded) tenant: an organisation or
// platform administrator; else not with an "org_read" grant; else, with a
// "graph" grant, only when it holds "w"; else yes.
bool MayWriteGraph(const data::User& u);

}  // namespace nq::accounts
