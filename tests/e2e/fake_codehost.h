// The fake code host (tests/fakecodehost/fakecodehost.py) as a child process
// on a claimed loopback port, with its control API.
#pragma once

#include "support/script_server.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nq::e2e {

class FakeCodeHost : public testsupport::ScriptServer {
 public:
  FakeCodeHost() : ScriptServer(NQ_FAKECODEHOST_SCRIPT) {}

  // The check runs of every later commit whose rule contains `match` (every
  // other commit's when empty).
  void Runs(const nlohmann::json& runs, const std::string& match = "") const {
    nlohmann::json c{{"runs", runs}};
    if (!match.empty()) c["match"] = match;
    (void)Control("runs", c);
  }
  // The next answers of one operation (contents_get, put, check_runs).
  void Force(const std::string& op, const nlohmann::json& answers) const {
    (void)Control("force", {{"op", op}, {"answers", answers}});
  }
  // The host requests whose path contains `part`, in order.
  std::vector<nlohmann::json> Requests(const std::string& part = "") const {
    std::vector<nlohmann::json> out;
    for (const auto& r : Control("requests")) {
      if (r.value("path", "").find(part) != std::string::npos) out.push_back(r);
    }
    return out;
  }
};

}  // namespace nq::e2e
