// The fake inventory and vulnerability sources (tests/fakeinventory/
// fakeinventory.py) as a child process on a claimed loopback port.
#pragma once

#include "support/script_server.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nq::e2e {

class FakeInventory : public testsupport::ScriptServer {
 public:
  FakeInventory() : ScriptServer(NQ_FAKEINVENTORY_SCRIPT) {}

  // The serve flags that point the fixed sources here.
  std::vector<std::string> Flags() const {
    return {"--entra-url=" + URL() + "/entra", "--graph-url=" + URL() + "/graph/v1.0",
            "--nvd-api-url=" + URL() + "/nvd/api", "--nvd-feed-url=" + URL() + "/nvd/feed.json.gz",
            "--cisa-kev-url=" + URL() + "/cisa/kev.json"};
  }
  void Set(const std::string& what, const nlohmann::json& body) const { (void)Control(what, body); }
  // The requests whose path begins with `prefix`, in order.
  std::vector<nlohmann::json> Requests(const std::string& prefix) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : Control("requests")) {
      if (r.value("path", "").rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }
};

}  // namespace nq::e2e
