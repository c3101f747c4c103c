// The import of one normalised detection into a tenant's graph: a node of
// type "detection", an indicator node per match (the tenant's own when it
// holds one with that value, else a new one), "detects" edges from the
// detection to each indicator and to the cluster each indicator forms part
// of, and a notice to the followers of every cluster newly linked.
#pragma once

#include "accounts/notifications/notify.h"
#include "core/context.h"
#include "core/uuid.h"
#include "data/client.h"
#include "detections/detection/detection.h"

namespace nq::graph {
class FollowupQueue;
}

namespace nq::detection {

// What the import hands on: the follow-ups of every node it creates, and the
// read rule the followers' notices are checked with (none: nobody is told).
struct ImportHooks {
  graph::FollowupQueue* followups = nullptr;
  accounts::notify::NodeReadCheck can_read = nullptr;
};

// Refused input is a ValidationError before anything is written. The nodes
// and edges go in one transaction; should it fail, nothing of it stays and
// they are written one by one instead, where a failed write of the detection
// node is "creating detection node: <cause>" and, once that node exists,
// every further failure is absorbed: a match whose indicator cannot be found
// or made is skipped, a failed edge is not counted. `user` is the importing
// user (nil: none).
Result<ImportResult> Import(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& user,
                            const ImportInput& in, const ImportHooks& hooks = {});

// The checks of Import, in its order: engine, rule name, then every match.
Error ValidateImport(const ImportInput& in);

// The `matches` text of a detection node: a JSON array with one object per
// match, its keys in alphabetical order, empty keys of the hash and
// indicator type left out.
std::string MatchesText(const std::vector<MatchInput>& matches);

}  // namespace nq::detection
