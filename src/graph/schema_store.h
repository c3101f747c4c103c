// The tenant's graph schema record: one per tenant, made on first use, with
// the active version it points at.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/client_fwd.h"

#include <memory>

namespace nq::graph {

// The tenant's schema with its active version loaded (absent until the first
// publication), created with only the tenant set when there is none.
// Concurrent first calls for one tenant end with one record. Failures:
// "querying graph schema: <cause>" (several records included) and "creating
// graph schema: <cause>".
Result<std::shared_ptr<data::GraphSchema>> GetOrCreateSchema(const data::Client& db, const Context& ctx,
                                                             const Uuid& tenant_id);

}  // namespace nq::graph
