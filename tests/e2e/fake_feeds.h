// The fake intelligence feeds (tests/fakefeeds/fakefeeds.py) as a child
// process on a claimed loopback port, with its control API.
#pragma once

#include "support/script_server.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nq::e2e {

class FakeFeeds : public testsupport::ScriptServer {
 public:
  FakeFeeds() : ScriptServer(NQ_FAKEFEEDS_SCRIPT) {}

  // The serve flags that point the fixed feeds here.
  std::vector<std::string> Flags() const {
    return {"--threatfox-url=" + URL() + "/threatfox", "--urlhaus-url=" + URL() + "/urlhaus",
            "--malwarebazaar-url=" + URL() + "/mb", "--otx-url=" + URL() + "/otx"};
  }

  // How `service` answers: the status and the JSON body (pad: bytes added inside).
  void Set(const std::string& service, int status, const nlohmann::json& body, size_t pad = 0,
           const std::string& key = "") const {
    nlohmann::json c{{"service", service}, {"status", status}, {"body", body.dump()}, {"pad", pad}};
    if (!key.empty()) c["key"] = key;
    (void)Control("set", c);
  }
  void SetRaw(const std::string& service, int status, const std::string& body) const {
    (void)Control("set", {{"service", service}, {"status", status}, {"body", body}});
  }
  // The requests one service received, in order.
  std::vector<nlohmann::json> Requests(const std::string& service) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : Control("requests")) {
      if (r.value("service", "") == service) out.push_back(r);
    }
    return out;
  }
};

}  // namespace nq::e2e
