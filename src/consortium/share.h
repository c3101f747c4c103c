// Sharing a tenant's own graph node into a consortium. A share is screened
// (the node is the tenant's, not TLP red, not gated by an enforced cluster
// ownership of another tenant), then staged for its undo window; a gated
// node waits as a share request for the cluster owner instead. A dispatched
// share is a signed "share" event in the consortium's ledger, sealed and
// relayed to every other active member through the outbox. A retraction is a new "share" event
// with status "retracted", sent at once.
#pragma once

#include "consortium/peer_outbox.h"
#include "consortium/writer.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace nq::data {
class GraphNode;
}

namespace nq::consortium {

inline constexpr std::chrono::hours kShareRequestLifetime{24 * 7};

inline constexpr const char* kShareSkippedNotOwned = "skipped_not_owned";
inline constexpr const char* kShareSkippedTLPRed = "skipped_tlp_red";
inline constexpr const char* kShareAwaitingApproval = "awaiting_approval";
inline constexpr const char* kShareStaged = "staged";

// Whether a node needs a cluster owner's approval before it may be shared;
// the zero record: it does not.
struct ShareApproval {
  bool needs_approval = false;
  Uuid cluster_id;
  Uuid owner_tenant_id;
};

// The result of sharing one node; fields the status does not name stay zero.
struct ShareOutcome {
  std::string status;
  Uuid pending_id;     // staged
  Uuid approval_id;    // awaiting_approval
  Uuid cluster_id;     // awaiting_approval
  std::string cluster_owner;
  Time expires_at;
};

// The first enforced ownership, held by another tenant's group, of a cluster
// that the node forms part of ("forms" edges either way; the node itself is
// never its own candidate).
Result<ShareApproval> ResolveShareApproval(const Context& ctx, const data::Client& db, const Uuid& node,
                                           const Uuid& tenant);

// The node with this id whose owner is the tenant (archived ones too); the
// data layer's not-found error when there is none.
Result<std::shared_ptr<data::GraphNode>> LoadOwnNode(const Context& ctx, const data::Client& db, const Uuid& node,
                                                     const Uuid& tenant);

// Stages `node` of `sender` for the consortium through the outbox; the
// pending id.
Result<Uuid> StageNodeShare(const Context& ctx, const PeerOutbox& outbox, const Federation& fed,
                            const Uuid& consortium, const Uuid& sender, const data::GraphNode& node,
                            const std::optional<Uuid>& id = std::nullopt);

// Screens one share and stages it (under `id` when given, as StageShare
// says) or files a share request. Membership is the caller's to test first.
// Every read and write goes through `fed.db`.
Result<ShareOutcome> ShareNodeViaBroker(const Context& ctx, const Federation& fed, const PeerOutbox& outbox,
                                        const Uuid& consortium, const Uuid& tenant, const Uuid& node,
                                        const Uuid& user, const std::optional<Uuid>& id = std::nullopt);

// The payloads of a dispatched share and of a retraction (type name, node id,
// TLP, status and reason only).
Result<std::string> SharedNodePayload(const data::GraphNode& node, const std::string& status);
Result<std::string> RetractionPayload(const data::GraphNode& node, const std::string& reason);
// What is relayed when no signed event exists: the plain share object.
Result<std::string> UnsignedShareObject(const data::GraphNode& node, const Uuid& consortium, const Uuid& sender,
                                        const std::string& status);

// Now plus the undo window, in RFC 3339 with whole seconds and the server's
// local offset: the `undo_until` the callers of a staging report.
std::string UndoUntil(std::chrono::seconds window = kUndoWindow);

// Archives a node and marks it "retracted".
Error MarkRetracted(const Context& ctx, const data::Client& db, const Uuid& node);

}  // namespace nq::consortium
