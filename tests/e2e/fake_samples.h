// The fake sample repositories (tests/fakesamples/fakesamples.py) as a child
// process on a claimed loopback port, with its control API.
#pragma once

#include "support/script_server.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nq::e2e {

class FakeSamples : public testsupport::ScriptServer {
 public:
  FakeSamples() : ScriptServer(NQ_FAKESAMPLES_SCRIPT) {}

  // The serve flags that point the pulls here.
  std::vector<std::string> Flags() const {
    return {"--malwarebazaar-url=" + URL() + "/mb", "--triage-url=" + URL() + "/triage"};
  }
  // `service` ("mb", "triage") answers only requests with `key`.
  void Key(const std::string& service, const std::string& key) const {
    (void)Control("key", {{"service", service}, {"key", key}});
  }
  // The bytes of the file at `path` are the answer for `hash`.
  void Sample(const std::string& service, const std::string& hash, const std::string& path, int status = 200) const {
    (void)Control("sample", {{"service", service}, {"hash", hash}, {"path", path}, {"status", status}});
  }
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : Control("requests")) out.push_back(r);
    return out;
  }
};

}  // namespace nq::e2e
