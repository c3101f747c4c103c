// Where a node came from as its viewer's tenant sees it, and the log of
// property changes.
#pragma once

#include "core/context.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/graph_node.h"
#include "data/gen/user.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace nq::graph {

struct Provenance {
  std::string kind;   // "user", "consortium", "system" or "org"
  std::string label;
  std::optional<Uuid> user_id = std::nullopt;
  std::optional<Uuid> tenant_id = std::nullopt;
  std::optional<Uuid> consortium_id = std::nullopt;
  nlohmann::ordered_json ToJson() const;
};

// The node's org, created_by and consortium edges are read when loaded.
Provenance ComputeProvenance(const data::GraphNode* node, const Uuid& viewer_tenant);
// First and last name, else the user name, else the e-mail.
std::string UserDisplayLabel(const data::User& u);

// One row per property whose value changed between the two sets (either may
// be null). Nothing is logged without an actor; insert failures are ignored.
void RecordPropertyChanges(const Context& ctx, const data::Client& db, const nlohmann::json& old_props,
                           const nlohmann::json& new_props, std::string source, const Uuid& actor,
                           const Uuid& tenant, const Uuid& node);

}  // namespace nq::graph
