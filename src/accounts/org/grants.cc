/*
 * Loads a user's grants without filtering by scope or permission, which is left to the callers'
 * own checks on the returned list.
 */
#include "accounts/org/grants.h"

#include "data/client.h"
#include "data/gen/role_assignment.h"
#include "data/gen/user.h"

namespace nq::accounts {

Result<RoleAssignments> LoadGrants(const Context& ctx, const data::Client& db, const Uuid& user_id) {
  auto rows = db.RoleAssignment().Query().Where(data::roleassignment::User.HasWith({data::user::ID.EQ(user_id)})).All(ctx);
  if (!rows.ok()) return rows.error();
  return RoleAssignments(std::move(*rows));
}

}  // namespace nq::accounts
