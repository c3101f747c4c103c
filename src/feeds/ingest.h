// Indicator ingestion shared by the pollers: validate, stamp the observation
// times, pass over what the tenant already holds, create the rest through the
// graph (which audits each node and offers it to enrichment). The
// malware-family clustering of new indicators.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/gen/graph_node.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nq::data {
class Client;
}
namespace nq::graph {
class FollowupQueue;
}

namespace nq::feeds {

using NodePtr = std::shared_ptr<data::GraphNode>;

// What the ingestion writes through.
struct Sink {
  const data::Client* db = nullptr;
  graph::FollowupQueue* followups = nullptr;  // enrichment and watch lists; may be null
};

// properties.<key> equal to `value`, written as the expression indexes of the
// migration are, so the look-up reads the index.
data::graphnode::Pred PropertyIs(const char* key, std::string value);
// properties.<key> equal to one of `values` (not empty), read the same way.
data::graphnode::Pred PropertyIn(const char* key, std::vector<std::string> values);

// Whether the tenant holds an edge of `type` from `from` to `to` (drafts
// count); a failed look-up counts as none.
bool EdgeExists(const Context& ctx, const data::Client& db, const std::string& type, const Uuid& tenant,
                const Uuid& from, const Uuid& to);

// Whether the tenant holds a node of `type` whose "value" property is exactly
// `value` (archived and draft nodes count). An exact match, not a substring:
// "1.2.3.4" is not held because "11.2.3.45" is.
Result<bool> NodeExists(const Context& ctx, const data::Client& db, const std::string& type, const std::string& value,
                        const Uuid& tenant);
// Whether the tenant holds a node whose "stix_id" property is exactly `id`.
Result<bool> STIXIDExists(const Context& ctx, const data::Client& db, const std::string& id, const Uuid& tenant);

// The created node; null when the tenant already holds the indicator; an
// error ("validation: ..." or the graph's) otherwise. `props` is validated
// and stamped in place.
Result<NodePtr> IngestIOC(const Context& ctx, const Sink& sink, const std::string& type, const std::string& tlp,
                          const std::string& semantic_label, nlohmann::json& props, const Uuid& tenant);

struct IngestedNode {
  NodePtr node;
  std::string family;
};
struct LinkCounts {
  int64_t clusters = 0, forms = 0, leads_to = 0;
};

// The tenant's "cluster" node named exactly `family`, or a new one; `created`
// says which.
Result<NodePtr> FindOrCreateCluster(const Context& ctx, const Sink& sink, const std::string& family,
                                    const Uuid& tenant, bool& created);
// Joins each node to its family's cluster ("forms") and each new hash of a
// family to each new network indicator of it ("leads_to"), never twice.
// Failures are logged and not counted.
LinkCounts LinkByMalwareFamily(const Context& ctx, const Sink& sink, const std::vector<IngestedNode>& batch,
                               const Uuid& tenant);

}  // namespace nq::feeds
