// Who belongs to which consortium and who owns it. A membership row is active
// once joined and while not revoked; a row with a zero `joined_at` is a join
// request still waiting and confers nothing. Every membership or ownership
// test of the server goes through these functions: each is one query over the
// database (no cache, no state), and a database failure is an error, never a
// "no".
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "data/client.h"
#include "graph/memberships.h"

#include <vector>

namespace nq::consortium {

// Whether the tenant holds an active membership of the consortium.
Result<bool> CheckMembership(const Context& ctx, const data::Client& db, const Uuid& consortium, const Uuid& tenant);

// The tenant of each active membership row of the consortium, in the order
// the rows are read, from the rows' own key column (no tenant row is read);
// with `among`, only the rows of those tenants.
Result<std::vector<Uuid>> ActiveMemberTenants(const Context& ctx, const data::Client& db, const Uuid& consortium,
                                              const std::vector<Uuid>* among = nullptr);

// Whether the tenant holds an active membership of the consortium as "owner".
Result<bool> CheckOwnership(const Context& ctx, const data::Client& db, const Uuid& consortium, const Uuid& tenant);

// Whether the tenant held an active membership of the consortium (as "owner"
// when `as_owner`) at some instant of [from, to]: joined at or before `to`
// and not revoked at or before `from`. Pass the same instant twice for one
// point in time.
Result<bool> CheckMembershipDuring(const Context& ctx, const data::Client& db, const Uuid& consortium,
                                   const Uuid& tenant, const Time& from, const Time& to, bool as_owner);

// The consortia in which the tenant holds an active membership, each once.
Result<std::vector<Uuid>> ActiveConsortiumIDs(const Context& ctx, const data::Client& db, const Uuid& tenant);

// One consortium id per active membership row of the tenant, in the order the
// rows are read (a consortium with two active rows comes twice); a row whose
// consortium cannot be loaded is skipped.
Result<std::vector<Uuid>> ActiveConsortiumIDsForTenant(const Context& ctx, const data::Client& db,
                                                       const Uuid& tenant);

// Whether the tenant decides share requests about the cluster: the id names a
// cluster record of the tenant, or a cluster node whose ownership's group
// belongs to the tenant.
Result<bool> IsCallerClusterOwner(const Context& ctx, const data::Client& db, const Uuid& cluster, const Uuid& tenant);

// The membership tests the graph's read rules are handed: CheckMembership and
// ActiveConsortiumIDs.
graph::Memberships GraphMemberships();

}  // namespace nq::consortium
