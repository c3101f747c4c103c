// Creating and reading graph nodes. CreateNode is the validated write of the
// REST route and the importers; CreateNodeRaw the unvalidated write of the
// ingest paths. Reads go through the visibility rule and mark each node with
// whether its type is still known to the tenant's active schema version.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/graph_node.h"
#include "data/gen/graph_schema_version.h"
#include "graph/followups.h"
#include "graph/pendingchange.h"
#include "graph/read_cache.h"
#include "graph/schema_store.h"
#include "graph/visibility.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nq::events {
class Hub;
}

namespace nq::graph {

// "graph node not found"
const Error& ErrNodeNotFound();
// "operation not supported on this node type"
const Error& ErrUnsupportedNodeType();
// "change refused by cluster ownership policy"
const Error& ErrOwnershipForbids();
// "change queued for cluster owner review"
const Error& ErrChangeQueued();

struct NewNode {
  std::optional<Uuid> schema_version;
  std::string type_name;
  std::string tlp;
  nlohmann::json properties;  // an object; empty or null stores no properties
  std::optional<Time> first_observed;
  std::optional<Time> last_observed;
  Uuid actor;   // nil: no creator
  Uuid tenant;
  std::string source_system;  // empty: the stored default "manual"
  FollowupQueue* followups = nullptr;  // where the node's follow-ups go; none: not handed on
};
Result<std::shared_ptr<data::GraphNode>> CreateNode(const Context& ctx, const data::Client& db, const NewNode& in);

struct RawNodeOptions {
  std::string semantic_label;
  std::string source_system;
  Uuid consortium;  // nil: none
  FollowupQueue* followups = nullptr;
};
Result<std::shared_ptr<data::GraphNode>> CreateNodeRaw(const Context& ctx, const data::Client& db,
                                                       const std::string& type_name, const std::string& tlp,
                                                       const nlohmann::json& properties, const Uuid& actor,
                                                       const Uuid& tenant, const RawNodeOptions& opts = {});

// "invalid tlp level %q: must be one of [white green amber red]" for a level
// that is not one; empty becomes "white".
Result<std::string> CheckTLP(std::string tlp);

struct Compat {
  bool compatible = true;
  std::string active_version;  // empty when the tenant has no active version
};
// Marks nodes against the tenant's active version (nullopt: none, and every
// node is compatible). A node of a custom type stamped with another version is
// compatible when the active version's document defines its type. That
// document is read at most once per marker and only when a node needs it; its
// parsed form is kept per process, keyed by the version and its exact stored
// text, so a changed document is parsed again on its next use.
class CompatMarker {
 public:
  CompatMarker(const Context& ctx, const data::Client& db, std::optional<ActiveVersionMark> active)
      : ctx_(ctx), db_(db), active_(std::move(active)) {}
  Result<Compat> Of(const data::GraphNode& node);

  struct Document;  // the parsed document, shared between markers

 private:
  const Context& ctx_;
  const data::Client& db_;
  std::optional<ActiveVersionMark> active_;
  std::shared_ptr<const Document> doc_;
};

struct NodeWithCompat {
  std::shared_ptr<data::GraphNode> node;
  Compat compat;
};

// One visible node with its edges (visible ones only), schema version, owning
// tenant, consortium and creator; a missing or invisible node is the data
// layer's not-found error, wrapped. With `cache` (see ReadAsViewer), the
// tenant, creator and active version come through it.
Result<NodeWithCompat> GetNode(const Context& ctx, const data::Client& db, const Viewer& v, const Uuid& id,
                               ReadCache* cache = nullptr);

// The orders a node list can take; the newest first unless asked otherwise.
// Each ends on the id, so pages never overlap.
enum class NodeOrder { kNewest, kOldest, kUpdated, kType };
// "created_at" | "-created_at" (the default) | "-updated_at" | "type_name";
// nullopt for any other text.
std::optional<NodeOrder> ParseNodeOrder(std::string_view text);

struct NodeFilter {
  std::string type_name;
  std::string search;
  bool archived = false;
  bool incompatible_only = false;
  int64_t limit = 0;  // 1..5000, anything else 5000
  std::vector<Uuid> ids;
  // A page further down the list, and the narrowing a list page offers: one
  // TLP level, one label (its key and value), and the order.
  int64_t offset = 0;
  std::string tlp;
  std::string label_key, label_value;
  NodeOrder order = NodeOrder::kNewest;
};
struct NodePage {
  std::vector<NodeWithCompat> items;
  int64_t total = 0;
};
Result<NodePage> ListNodesSearch(const Context& ctx, const data::Client& db, const Viewer& v, const NodeFilter& f,
                                 ReadCache* cache = nullptr);

// A patch that met a review decision: the change waits for the cluster's
// owners. Unwraps to ErrChangeQueued.
class QueuedChangeError : public ErrorBase {
 public:
  QueuedChangeError(Uuid pending_change, Uuid cluster) : pending_change_id(pending_change), cluster_id(cluster) {}
  std::string Message() const override;
  Error Unwrap() const override;
  Uuid pending_change_id;
  Uuid cluster_id;
};

// A change to an existing node; an absent member leaves its field alone. A
// null property value removes the property; an empty object counts as absent.
struct NodePatch {
  Uuid actor;
  Uuid node;
  Uuid tenant;
  std::optional<std::string> tlp;
  nlohmann::json properties;
  std::optional<std::string> note;
  std::optional<bool> archived;
  // Tells the cluster's owners when the patch is queued for their review.
  pendingchange::ClusterOwnerNotifier notify_owners = nullptr;
};
// Patches a node of the tenant after checking the TLP, the merged properties
// and the cluster edit decision: a deny wraps ErrOwnershipForbids; a review
// queues the patch and returns a QueuedChangeError with the node unchanged.
Result<std::shared_ptr<data::GraphNode>> UpdateNode(const Context& ctx, const data::Client& db, events::Hub* hub,
                                                    const NodePatch& p);
// Archives a node through UpdateNode; its edges stay. Under review the
// archiving is queued and approving it archives the node.
Error SoftDeleteNode(const Context& ctx, const data::Client& db, events::Hub* hub, const Uuid& actor,
                     const Uuid& node, const Uuid& tenant,
                     pendingchange::ClusterOwnerNotifier notify_owners = nullptr);
// Adds a source URL to a live cluster node of the tenant (no duplicates).
Result<std::shared_ptr<data::GraphNode>> AppendSourceReference(const Context& ctx, const data::Client& db,
                                                               const Uuid& actor, const Uuid& tenant,
                                                               const Uuid& node, const std::string& url);

// A schema version named by a write must be one of the writing tenant's.
Error CheckSchemaVersionOfTenant(const Context& ctx, const data::Client& db, const Uuid& version, const Uuid& tenant);

// The row limit of the graph's lists: 1..5000 as given, anything else 5000.
int ListRowLimit(int64_t limit);

}  // namespace nq::graph
