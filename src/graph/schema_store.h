// A tenant's graph schema record and its active version. Every tenant has at
// most one schema record; GetOrCreateSchema makes it on first use and is safe
// when several first calls race (a unique index on the tenant column lets one
// insert win; the others read the winner's row).
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/graph_schema.h"
#include "data/gen/graph_schema_version.h"

#include <memory>
#include <optional>
#include <string>

namespace nq::graph {

// The tenant's schema record, with its active version loaded (null when none).
Result<std::shared_ptr<data::GraphSchema>> GetOrCreateSchema(const Context& ctx, const data::Client& db,
                                                             const Uuid& tenant);

// The active version of a loaded schema record, or null.
inline std::shared_ptr<data::GraphSchemaVersion> ActiveVersion(const data::GraphSchema& schema) {
  return schema.Edges.ActiveVersion;
}

// What the node answers name of the tenant's active version: its id and label.
struct ActiveVersionMark {
  Uuid id;
  std::string version;
};
// The tenant's active version read without its document, or nullopt when the
// tenant has none. A tenant without a schema record gets one, as from
// GetOrCreateSchema.
Result<std::optional<ActiveVersionMark>> FindActiveVersionMark(const Context& ctx, const data::Client& db,
                                                                const Uuid& tenant);

}  // namespace nq::graph
