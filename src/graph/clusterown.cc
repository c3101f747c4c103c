/*
 * Holds the pure rules of cluster governance: NormalizeMode settles the mode, and Decide applies
 * it to each record by asking IsOwner.
 */
#include "graph/clusterown.h"

#include <algorithm>

namespace nq::clusterown {

// Returns one of the constants, never a view of the argument, so the result outlives the string
// passed in.
std::string_view NormalizeMode(std::string_view mode) {
  if (mode == kModeMembersOnly) return kModeMembersOnly;
  if (mode == kModeReviewRequired) return kModeReviewRequired;
  return kModeOpen;
}

bool IsOwner(const Ownership* record, const Uuid& user) {
  if (!record || user.IsNil()) return false;
  auto has = [&](const std::vector<Uuid>& ids) { return std::find(ids.begin(), ids.end(), user) != ids.end(); };
  return has(record->owner_users) || (record->owner_group && has(record->owner_group->members));
}

EditDecision Decide(std::string_view mode, const std::vector<Ownership>& records, const Uuid& actor) {
  if (mode == kModeOpen) return {};
  EditDecision out;
  for (const auto& record : records) {
    if (IsOwner(&record, actor)) continue;
    if (mode == kModeMembersOnly) return {Decision::Deny, record.cluster_id};
    // Keeps going, so a later unowned record replaces this one.
    out = {Decision::Review, record.cluster_id};
  }
  return out;
}

}  // namespace nq::clusterown
