// Consortium membership as the graph's visibility rule needs it: a membership
// is active once joined and while not revoked (a request still waiting for the
// consortium's decision is not).
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"

#include <vector>

namespace nq::consortium {

// Whether the tenant holds an active membership of the consortium (one
// existence query; a database failure is an error, never false).
Result<bool> CheckMembership(const Context& ctx, const data::Client& db, const Uuid& consortium, const Uuid& tenant);

// The consortia in which the tenant holds an active membership.
Result<std::vector<Uuid>> ActiveConsortiumIDs(const Context& ctx, const data::Client& db, const Uuid& tenant);

}  // namespace nq::consortium
