// Timing of database work, for the data layer's query interceptor and mutation
// hook: each call counts the operation in the request's statistics (when the
// context belongs to a request) and writes a debug entry on the process
// logger, or a warning at or above the slow threshold.
#pragma once

#include "core/context.h"

#include <chrono>
#include <string_view>

namespace nq::querytiming {

// NQ_SLOW_QUERY_MS as a threshold: whole milliseconds above 0, else 500 ms.
// Start-up sets it once, before serving, from the value read with the options.
std::chrono::nanoseconds ThresholdFrom(const char* value);
std::chrono::nanoseconds Threshold();
void SetThreshold(std::chrono::nanoseconds t);

// A query of `entity` ("GraphNode", or "unknown") that took `d`, failed or not.
void RecordQuery(const Context& ctx, std::string_view entity, std::chrono::nanoseconds d);
// A mutation of `entity` with operation `op` ("OpCreate", "OpUpdate", ...).
void RecordMutation(const Context& ctx, std::string_view entity, std::string_view op, std::chrono::nanoseconds d);

}  // namespace nq::querytiming
