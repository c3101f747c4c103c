// The grants a user holds, read from the database: the role assignments whose
// own `user` edge points at the user, which is how every writer of grants
// stores them. The user's `role_assignments` edge (column
// `user_role_assignments`) is a separate relation that nothing writes; it never
// counts for a user's rights.
#pragma once

#include "accounts/org/roles.h"
#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"

namespace nq::data {
class Client;
}  // namespace nq::data

namespace nq::accounts {

// Every grant held by `user_id`, in the database's order; a failed read is the
// database's error unchanged.
Result<RoleAssignments> LoadGrants(const Context& ctx, const data::Client& db, const Uuid& user_id);

}  // namespace nq::accounts
