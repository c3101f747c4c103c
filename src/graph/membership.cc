/*
 * Answers from the membership rows which consortia a tenant is active in. The single check filters
 * in the database, the list in memory, and both must keep the same rule: joined set, revoked
 * unset.
 */
#include "graph/membership.h"

#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/tenant.h"

#include <algorithm>

namespace nq::consortium {
namespace cm = data::consortiummembership;

Result<bool> CheckMembership(const Context& ctx, const data::Client& db, const Uuid& consortium, const Uuid& tenant) {
  // The zero time stands for "not set", so the revocation time must equal it and the joining time
  // must differ from it.
  auto found = db.ConsortiumMembership()
                   .Query()
                   .Where({cm::Consortium.HasWith({data::consortium::ID(consortium)}),
                           cm::Tenant.HasWith({data::tenant::ID(tenant)}), cm::RevokedAt.EQ(Time()),
                           cm::JoinedAt.NEQ(Time())})
                   .Exist(ctx);
  if (!found.ok()) return Wrap(found.error(), "checking consortium membership: ");
  return *found;
}

Result<std::vector<Uuid>> ActiveConsortiumIDs(const Context& ctx, const data::Client& db, const Uuid& tenant) {
  auto rows = db.ConsortiumMembership().Query().Where(cm::Tenant.HasWith({data::tenant::ID(tenant)})).All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "listing active consortium memberships: ");
  // The consortium's key column of each joined, unrevoked membership: no
  // consortium rows are read (a membership of a deleted consortium has none).
  std::vector<Uuid> ids;
  for (const auto& m : *rows) {
    const auto id = m->FkConsortiumMemberships();
    if (m->JoinedAt.IsZero() || !m->RevokedAt.IsZero() || !id) continue;
    // Keeps each consortium once, in the order first met, when a tenant has several active
    // memberships of it.
    if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  }
  return ids;
}

}  // namespace nq::consortium
