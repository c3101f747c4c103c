// In-app notifications: one stored row per recipient, written for other
// subsystems (one at a time, or fanned out to a cluster's followers, a
// cluster's owners or a consortium owner's organisation administrators) and
// read by the inbox routes. Every write stands alone; the fan-outs never fail
// the operation that caused them: they log what went wrong and go on.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nq::data {
class Client;
class GraphNode;
class Notification;
}  // namespace nq::data

namespace nq::accounts::notify {

inline constexpr std::string_view kCategoryAction = "action";
inline constexpr std::string_view kCategoryActivity = "activity";

inline constexpr std::string_view kKindClusterChange = "cluster_change";
inline constexpr std::string_view kKindConsortiumJoin = "consortium_join";
inline constexpr std::string_view kKindClusterNode = "cluster_node";
inline constexpr std::string_view kKindClusterDetection = "cluster_detection";
inline constexpr std::string_view kKindClusterInsight = "cluster_insight";

inline constexpr std::string_view kDefaultFollowLevel = "detections";

// Follow levels are cumulative: "insights" 1, "detections" 2, "nodes" 3; any
// other text 0.
int FollowLevelRank(std::string_view level);
// The least follow rank that receives an activity kind: "cluster_insight" 1,
// "cluster_detection" 2, "cluster_node" 3; 0 for any other kind.
int ActivityKindRank(std::string_view kind);

// One notification. Nothing is written when the recipient is nil or is the
// actor. Nil actor, subject and cluster ids are left unset.
struct NewNotification {
  Uuid tenant;
  Uuid recipient;
  Uuid actor;
  std::string category;
  std::string kind;
  Uuid subject;
  Uuid cluster;
  std::string message;
};
Error Create(const Context& ctx, const data::Client& db, const NewNotification& n);

// The recipient's unread notifications, newest first, at most `limit` (below 1: 50).
Result<std::vector<std::shared_ptr<data::Notification>>> ListUnread(const Context& ctx, const data::Client& db,
                                                                     const Uuid& recipient, int limit);
// Marks every unread notification of the recipient read now.
Error MarkAllRead(const Context& ctx, const data::Client& db, const Uuid& recipient);
// Marks one notification of the recipient read now (again, when already read);
// the rows changed: 0 for an unknown id or another user's notification.
Result<int64_t> MarkRead(const Context& ctx, const data::Client& db, const Uuid& recipient, const Uuid& id);

// Whether a reader of `tenant` with TLP clearance `clearance` may read a node
// loaded by LoadNodeForAccess: the graph's rule (graph::CanReadNode), passed
// in by the caller.
using NodeReadCheck = Result<bool> (*)(const Context& ctx, const data::Client& db, const data::GraphNode& node,
                                       const Uuid& tenant, std::string_view clearance);
// The node by id with the edges a read check reads (its org and consortium);
// the data layer's not-found error when there is none.
Result<std::shared_ptr<data::GraphNode>> LoadNodeForAccess(const Context& ctx, const data::Client& db,
                                                           const Uuid& id);

// Activity of `kind` on a followed cluster, to every follower whose level
// receives it, except the actor and followers who can no longer read the
// cluster (`can_read`).
void FanoutToClusterFollowers(const Context& ctx, const data::Client& db, std::string_view kind,
                              const std::string& message, const Uuid& cluster, const Uuid& actor,
                              const Uuid& subject, NodeReadCheck can_read);
// "cluster_change" to the owners of a cluster (owner users, owner-group
// members, the group's administrator; each once).
void NotifyClusterChangeOwners(const Context& ctx, const data::Client& db, const std::string& message,
                               const Uuid& cluster, const Uuid& actor);
// "consortium_join" to the organisation administrators of the consortium's owner.
void NotifyConsortiumJoinOwners(const Context& ctx, const data::Client& db, const std::string& message,
                                const Uuid& consortium, const Uuid& actor);

}  // namespace nq::accounts::notify
