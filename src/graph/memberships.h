// What the graph's read rules need to know of consortium membership. The
// graph keeps no membership rule of its own: the consortium side fills this
// in (consortium::GraphMemberships) and the API layer hands it to the reads
// that need it, so the graph depends on nothing above it.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"

#include <vector>

namespace nq::data {
class Client;
}

namespace nq::graph {

struct Memberships {
  using ActiveTest = Result<bool> (*)(const Context& ctx, const data::Client& db, const Uuid& consortium,
                                      const Uuid& tenant);
  using ActiveList = Result<std::vector<Uuid>> (*)(const Context& ctx, const data::Client& db, const Uuid& tenant);

  // Whether the tenant holds an active membership of the consortium.
  ActiveTest is_active_member = nullptr;
  // The consortia in which the tenant holds an active membership, each once.
  ActiveList active_consortia = nullptr;

  // The two tests; a rule that was never filled in answers an error, never a "no".
  Result<bool> IsActiveMember(const Context& ctx, const data::Client& db, const Uuid& consortium,
                              const Uuid& tenant) const {
    if (!is_active_member) return NewError("graph: no membership rule was handed in");
    return is_active_member(ctx, db, consortium, tenant);
  }
  Result<std::vector<Uuid>> ActiveConsortia(const Context& ctx, const data::Client& db, const Uuid& tenant) const {
    if (!active_consortia) return NewError("graph: no membership rule was handed in");
    return active_consortia(ctx, db, tenant);
  }
};

}  // namespace nq::graph
