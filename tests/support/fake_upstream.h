// The fake Forgejo, analytics host or central marketplace
// (tests/fakeupstreams/fakeupstream.py) as a child process on a claimed
// loopback port, with its control API.
#pragma once

#include "support/script_server.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <string>

namespace nq::testsupport {

class FakeUpstream : public ScriptServer {
 public:
  // `kind`: "forgejo", "analytics" or "marketplace".
  explicit FakeUpstream(const std::string& kind) : ScriptServer(NQ_FAKEUPSTREAM_SCRIPT, {"--kind", kind}) {}

  // How to answer a path: {method?, path, status, body?, headers?, gzip?, chunked?, hold?}.
  void Respond(const nlohmann::json& answer) const { (void)Control("respond", answer); }
  void Release() const { (void)Control("release", nlohmann::json::object()); }
  void Reset() const { (void)Control("reset", nlohmann::json::object()); }
  nlohmann::json Requests() const { return Control("requests"); }
};

// A header of a recorded request ([[name, value], ...]), by name in any
// letter case; empty when absent. `count` tells how often it came.
inline std::string RecordedHeader(const nlohmann::json& request, const std::string& name, int* count = nullptr) {
  std::string out;
  int n = 0;
  for (const auto& h : request["headers"]) {
    const std::string k = h[0];
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      out = h[1];
      ++n;
    }
  }
  if (count) *count = n;
  return out;
}

}  // namespace nq::testsupport
