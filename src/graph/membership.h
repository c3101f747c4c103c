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

// The consortia in which the tenant holds an active membership.
Result<std::vector<Uuid>> ActiveConsortiumIDs(const Context& ctx, const data::Client& db, const Uuid& tenant);

}  // namespace nq::consortium
