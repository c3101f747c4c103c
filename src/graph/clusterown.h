// Cluster governance: whether an actor may change graph content that an owned
// cluster governs. Each tenant has one mode:
//   "open"             anyone who may write the graph may change it;
//   "members-only"     only owners may; anyone else is refused;
//   "review-required"  a change by anyone but an owner waits for an owner's review.
//
// The decision here is pure: it works on ownership records the caller has
// loaded (owner users, and the owner group with its members). Reading the
// records for a node, the tenant's mode and whether the actor is exempt is the
// caller's part.
#pragma once

#include "core/uuid.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::clusterown {

inline constexpr std::string_view kModeOpen = "open";
inline constexpr std::string_view kModeMembersOnly = "members-only";
inline constexpr std::string_view kModeReviewRequired = "review-required";

// The mode as it governs: "members-only" and "review-required" exactly as
// written stay; anything else (capitalised, padded, empty, unknown) is "open".
std::string_view NormalizeMode(std::string_view mode);

enum class Decision : int { Allow = 0, Deny = 1, Review = 2 };

// A decision with the cluster that governs it: the nil id with allow, the
// graph node id of the governing cluster with deny and review.
struct EditDecision {
  Decision decision = Decision::Allow;
  Uuid cluster_id;

  bool operator==(const EditDecision&) const = default;
};

// The owner group of an ownership record as loaded: its members are owners;
// its admin is told about changes but owns nothing by being the admin.
struct OwnerGroup {
  std::vector<Uuid> members;
  std::optional<Uuid> admin;
};

// A cluster ownership record with its owners loaded.
struct Ownership {
  Uuid cluster_id;  // the owned graph node; nil when the cluster edge was not loaded
  std::vector<Uuid> owner_users;
  std::optional<OwnerGroup> owner_group;  // absent when the record has no group or it was not loaded
};

// Whether `user` is one of the record's owner users or owner group members.
// False for no record or a nil user.
bool IsOwner(const Ownership* record, const Uuid& user);

// The decision over every ownership record involved in a change, in the order
// given. "open" allows. "members-only" denies with the cluster of the first
// record the actor does not own. Any other mode ("review-required") asks for
// review with the cluster of the last record the actor does not own. An actor
// who owns every record, or an empty list, is allowed. Callers pass a
// normalised mode; a nil actor owns nothing.
EditDecision Decide(std::string_view mode, const std::vector<Ownership>& records, const Uuid& actor);

}  // namespace nq::clusterown
