// The queue of changes that wait for a cluster owner's review. `Queue`
// records a change with the node's state before and after it, and announces
// it on the tenant's event stream ("pending_change_queued").
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/client_fwd.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::events {
class Hub;
}

namespace nq::pendingchange {

// The reviewable state of a node: exactly "tlp", "properties" ({} when
// none), "labels" ({} when none), "semantic_label", "namespace" and "note".
// No node, no snapshot.
std::optional<nlohmann::json> SnapshotNode(const data::GraphNode* node);

// Tells a cluster's owners about a change that waits for them (message, cluster,
// actor); failures stay with the notifier.
using ClusterOwnerNotifier = void (*)(const Context&, const data::Client&, const std::string& message,
                                      const Uuid& cluster, const Uuid& actor);

struct QueueInput {
  std::string change_type;
  std::shared_ptr<const data::GraphNode> target;
  Uuid cluster_id;
  Uuid actor_id;   // nil: no actor
  Uuid tenant_id;  // addresses the event only
  std::optional<nlohmann::json> before;
  std::optional<nlohmann::json> after;
  std::vector<std::string> draft_edge_ids;
  // Told "<change type>: <target's semantic label>" once the change is stored.
  ClusterOwnerNotifier notify_owners = nullptr;
};

// The stored details of a change: "type_name", "after" (null when absent),
// "before" only when given, "draft_edge_ids" only when not empty.
nlohmann::json ChangeDetails(const QueueInput& in);

// Records the change as "pending" and publishes "pending_change_queued"
// {"id", "cluster_id", "target_node_id", "change_type"} to the tenant (when
// a hub is given). Fails "queueing pending change: nil target node" / "...:
// nil cluster id", or "recording pending change: <cause>".
Result<std::shared_ptr<data::PendingChange>> Queue(const data::Client& db, events::Hub* hub, const Context& ctx,
                                                   const QueueInput& in);

// Publishes the "pending_change_queued" event of a recorded change; for a
// caller that queues inside a transaction and announces once it commits
// (handing Queue no hub).
void AnnounceQueued(events::Hub* hub, const data::PendingChange& change, const QueueInput& in);

// The member "before" or "after" of the change's details when it is an
// object; none otherwise.
std::optional<nlohmann::json> SnapshotFromDetails(const data::PendingChange& change, std::string_view key);

// Whether the node differs, on any key of the change's "before" snapshot,
// from the state the change was proposed against. No node or no "before":
// not stale.
bool IsStale(const data::PendingChange& change, const data::GraphNode* current);
// Every "before" key whose value differs from the node's, in no set order.
std::vector<std::string> StaleFields(const data::PendingChange& change, const data::GraphNode* current);

// Applies a change to its target node (which must be loaded): publishes the
// draft edges it lists; a "create_node" or "add_to_cluster" change publishes
// its draft node; any other change writes its "after" snapshot over the node
// ("archived" included when the snapshot carries it). Drafts must be
// visible in `ctx`. Writes through `db`, which may be a transaction's client.
Error Approve(const data::Client& db, const Context& ctx, const data::PendingChange& change);

// Takes back what a rejected change had put in place: its listed edges still
// in draft, its draft node with every edge of it, or a change applied ahead
// of review (the legacy "pending_review" label). True when something was
// taken back.
Result<bool> Reject(const data::Client& db, const Context& ctx, const data::PendingChange& change);

}  // namespace nq::pendingchange
