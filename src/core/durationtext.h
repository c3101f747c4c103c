// Durations as text with their unit, the way the logs and the access log print
// them: "0s", "850ns", "1.5µs", "12.345ms", "2.5s", "1m30s", "2h0m0.5s".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nq {

std::string DurationText(int64_t ns);
inline std::string DurationText(std::chrono::nanoseconds d) { return DurationText(d.count()); }

// The nanoseconds of a duration text: an optional sign, then one or more
// decimal numbers (an optional fraction each) with a unit of ns, us, µs, ms,
// s, m or h ("0" alone too); nothing for any other text or one out of range.
std::optional<int64_t> ParseDurationText(std::string_view text);

}  // namespace nq
