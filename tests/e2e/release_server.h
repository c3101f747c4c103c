// The release host of the update tests (tests/releaseserver/release_server.py)
// as a child process on a claimed loopback port.
#pragma once

#include "support/script_server.h"

#include <nlohmann/json.hpp>

#include <string>

namespace nq::e2e {

class ReleaseServer : public testsupport::ScriptServer {
 public:
  ReleaseServer() : ScriptServer(NQ_RELEASE_SERVER_SCRIPT) {}

  // Publishes a release of `binary` as `version`; the answer names the
  // manifest's address ("url") and the host's public key ("public_key").
  nlohmann::json Release(nlohmann::json wanted) const { return Control("release", wanted); }
  void Pointer(const std::string& version, int delay_ms = 0) const {
    (void)Control("pointer", {{"version", version}, {"status", 200}, {"delay_ms", delay_ms}});
  }
  nlohmann::json Requests() const { return Control("requests"); }
};

}  // namespace nq::e2e
