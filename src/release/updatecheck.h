// The version pointer: a small JSON document ({"version": "v…"}) that names
// the newest release, and the comparison of version texts.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"

#include <array>
#include <chrono>
#include <string>
#include <string_view>

namespace nq::release {

struct CheckResult {
  std::string current, latest;
  bool update_available = false;
  std::string reason;  // "dev build" or "endpoint not configured" when nothing was asked
};

Result<CheckResult> Check(const Context& ctx, const net::HttpClient& client, std::string_view current,
                          const std::string& url, std::chrono::milliseconds limit);
// -1 when a is older than b, 1 when newer, 0 when equal (suffixes after "-" ignored).
int CompareVersions(std::string_view a, std::string_view b);
std::array<int64_t, 3> ParseVersion(std::string_view text);
// Whether a version text marks a development build (ends in "-dev", any case).
bool IsDevVersion(std::string_view v);

}  // namespace nq::release
