// Reading detections back: the rule feed (the rule texts of a tenant's
// detections under the reader's clearance, optionally of one engine) and the
// count of detections since a time, with the newest one's time.
#pragma once

#include "core/context.h"
#include "core/time.h"
#include "core/uuid.h"
#include "data/client.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nq::detection {

struct Rule {
  std::string id, name, engine, content, tlp, created_at, updated_at;
};
struct RuleFeed {
  std::vector<Rule> rules;
  nlohmann::ordered_json ToJson() const;
};

// The tenant's detections that carry rule content, newest first, at TLP
// levels `clearance` admits (white alone for a clearance that is no level).
// An engine filter compares with each node's engine in lower case; the rule
// keeps the engine as stored. Fails with "listing detection nodes: <cause>".
Result<RuleFeed> ListRules(const Context& ctx, const data::Client& db, const std::string& clearance,
                           const std::string& engine, const Uuid& tenant);

struct SinceCount {
  int64_t count = 0;
  Time latest;  // the zero time when nothing was counted
};
// The tenant's detections created at or after `since` (of any TLP level),
// only those whose `source` property is exactly `source` when it is given.
Result<SinceCount> CountSince(const Context& ctx, const data::Client& db, const Time& since, const std::string& source,
                              const Uuid& tenant);

}  // namespace nq::detection
