// The graph's own audit rows: payload "{}" unless given, ledger transaction 0,
// actor and tenant set unless nil. Written under a context no request cancels; a failed
// write is ignored.
#pragma once

#include "core/uuid.h"
#include "data/client.h"

#include <string_view>

namespace nq::graph {

void WriteAuditLog(const data::Client& db, std::string_view action, std::string_view resource_type,
                   const Uuid& actor, const Uuid& tenant, const Uuid& resource, std::string_view payload = "{}");

}  // namespace nq::graph
