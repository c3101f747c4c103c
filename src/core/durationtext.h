// Durations as text with their unit, the way the logs and the access log print
// them: "0s", "850ns", "1.5µs", "12.345ms", "2.5s", "1m30s", "2h0m0.5s".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace nq {

std::string DurationText(int64_t ns);
inline std::string DurationText(std::chrono::nanoseconds d) { return DurationText(d.count()); }

}  // namespace nq
