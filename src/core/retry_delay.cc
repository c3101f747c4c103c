/*
 * Turns a failure count into a capped, doubling delay and keeps no state.
 */
#include "core/retry_delay.h"

#include <algorithm>

namespace nq {

std::chrono::seconds RetryDelay(int64_t failures) {
  constexpr int64_t kMaxDelaySeconds = 300;
  if (failures < 1) failures = 1;
  // Bounds the shift below; 9 failures give 256 s, while 10 would give 512 and are capped at 300.
  if (failures > 10) return std::chrono::seconds(kMaxDelaySeconds);
  return std::chrono::seconds(std::min<int64_t>(int64_t{1} << (failures - 1), kMaxDelaySeconds));
}

}  // namespace nq
