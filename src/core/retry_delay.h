// The back-off of every durable delivery (the bus's outbox relay, the
// deliveries to peers): the wait before the next try after the n-th failure.
#pragma once

#include <chrono>
#include <cstdint>

namespace nq {

// 1 s after the first failure, doubling, at most 5 min.
std::chrono::seconds RetryDelay(int64_t failures);

}  // namespace nq
