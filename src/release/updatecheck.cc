/*
 * Asks an address for the newest version and compares it with the running one. Check answers
 * development builds and an empty address without a request; otherwise it fetches a small JSON
 * object and leaves the comparison to CompareVersions, which works on the three numbers from
 * ParseVersion.
 */
#include "release/updatecheck.h"

#include "core/strings.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace nq::release {

bool IsDevVersion(std::string_view v) {
  return v.size() >= 4 && strings::EqualFold(v.substr(v.size() - 4), "-dev");
}

// "v1.12.3-rc1" gives {1, 12, 3} and "v2" gives {2, 0, 0}. A part that is not a plain number
// counts as 0.
std::array<int64_t, 3> ParseVersion(std::string_view text) {
  std::string_view s = strings::Trim(text);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  if (size_t dash = s.find('-'); dash != std::string_view::npos) s = s.substr(0, dash);
  std::array<int64_t, 3> out{0, 0, 0};
  for (int i = 0; i < 3 && !s.empty(); ++i) {
    std::string_view part = s;
    if (i < 2) {
      size_t dot = s.find('.');
      part = s.substr(0, dot);
      s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    } else {
      s = {};
    }
    int64_t v = 0;
    bool ok = !part.empty();
    for (char c : part) {
      // The bound is tested before multiplying, so v cannot overflow.
      if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    out[i] = ok ? v : 0;
  }
  return out;
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto x = ParseVersion(a), y = ParseVersion(b);
  for (int i = 0; i < 3; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

Result<CheckResult> Check(const Context& ctx, const net::HttpClient& client, std::string_view current,
                          const std::string& url, std::chrono::milliseconds limit) {
  CheckResult r;
  r.current = std::string(current);
  if (IsDevVersion(current)) {
    r.reason = "dev build";
    return r;
  }
  if (url.empty()) {
    r.reason = "endpoint not configured";
    return r;
  }
  net::Request req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  req.timeout = limit;
  req.max_response_bytes = 64 * 1024;
  auto [bounded, cancel] = WithTimeout(ctx, limit);
  auto resp = client.Do(bounded, req);
  // Called before the answer is examined, so the error returns below need no cleanup.
  cancel();
  if (!resp.ok()) return Errorf("fetch {}: {}", url, resp.error().Message());
  if (resp->status != 200) return Errorf("fetch {}: status {}", url, resp->status);
  auto j = nlohmann::json::parse(resp->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return NewError("decode response: the answer is not a JSON object");
  auto v = j.find("version");
  if (v != j.end() && !v->is_null() && !v->is_string()) return NewError("decode response: version is not a string");
  // A null version lands here with the empty one, not in the type error above.
  if (v == j.end() || !v->is_string() || v->get<std::string>().empty()) {
    return NewError("decode response: empty version field");
  }
  r.latest = v->get<std::string>();
  // True only when current is strictly older: "v1.2.0-rc1" against "v1.2.0" compares equal and
  // reports no update.
  r.update_available = CompareVersions(current, r.latest) == -1;
  return r;
}

}  // namespace nq::release
