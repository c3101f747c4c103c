// The stored enrichment rows read back: all of one node's, newest first, and
// the tenant's newest across nodes (filtered by source and outcome) as the
// enrichment log.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/enrichment.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace nq::enrichment {

using Rows = std::vector<std::shared_ptr<data::Enrichment>>;

nq::Result<Rows> ListForNode(const data::Client& db, const Context& ctx, const Uuid& tenant, const Uuid& node);
// `limit` 0 or below reads 200 rows, above 500 reads 500.
nq::Result<Rows> ListForTenant(const data::Client& db, const Context& ctx, const std::string& source,
                               const std::string& status, int limit, const Uuid& tenant);
int ClampLogLimit(int limit);

nlohmann::ordered_json ToEnrichmentView(const data::Enrichment& e);
nlohmann::ordered_json ToLogEntryView(const data::Enrichment& e);

}  // namespace nq::enrichment
