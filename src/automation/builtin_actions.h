// What the sample submission action shares with its tests.
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <chrono>
#include <functional>

namespace nq::automation {

inline constexpr int kSubmitAttempts = 5;

// Waits `d`, or until `ctx` ends (its error then).
Error WaitOrDone(const Context& ctx, std::chrono::nanoseconds d);

// Up to kSubmitAttempts attempts, waiting 2, 4, 8 and 16 s (times `scale`)
// before the later ones: a 2xx answer succeeds, 429 and 5xx are tried again,
// any other status and any error end it at once ("submit returned HTTP %d").
Error SubmitWithRetry(const Context& ctx, double scale, const std::function<Result<int>()>& attempt);

}  // namespace nq::automation
