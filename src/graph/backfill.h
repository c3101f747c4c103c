// Start-up move of observed times that older writers left as text inside a
// node's properties ("first_observed", "last_observed") into the typed
// columns. Runs on every start; does nothing once the data is current.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"

#include <cstddef>
#include <string_view>
#include <vector>

namespace nq::graph {

// Nodes loaded and written per transaction.
inline constexpr size_t kBackfillChunk = 1000;

struct BackfillResult {
  int written = 0;  // nodes written over all committed chunks
  Error error;      // the first failure; later chunks were not attempted
};

// Finds the nodes whose properties mention either key and walks them in
// chunks of kBackfillChunk ids, one transaction each. An empty column takes
// the parsed time; nodes of the base types lose the key. Values that are not
// text or do not parse are left as they are. Logs the candidate count and
// progress every 10,000 ids.
BackfillResult BackfillObservedTimestamps(const Context& ctx, const data::Client& db);

// One chunk in one transaction; 0 written when it fails (nothing of it stays).
Result<int> BackfillObservedChunk(const Context& ctx, const data::Client& db, const std::vector<Uuid>& ids);

// The observed-time layouts: RFC 3339 with or without a fraction, date and
// time with "T" or a blank and no zone (UTC), or a date alone (midnight UTC).
Result<Time> ParseObservedTimestamp(std::string_view text);

}  // namespace nq::graph
