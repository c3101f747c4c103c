// The fake federation broker (tests/fakebroker/fakebroker.py) as a child
// process on a claimed loopback port, with its control API.
#pragma once

#include "support/script_server.h"

#include <nlohmann/json.hpp>

#include <string>

namespace nq::testsupport {

class FakeBroker : public ScriptServer {
 public:
  FakeBroker();  // starts it and waits until it answers

  // Answer `path` with `status` (and `body`), after `delay_ms`.
  void Override(const std::string& path, int status, int delay_ms = 0, const std::string& body = "") const;
  nlohmann::json Requests() const { return Control("requests"); }
  // A peer installation with keys of its own, registered: tenant_id, public_key, encryption_key.
  nlohmann::json NewPeer() const { return Control("peers", nlohmann::json::object()); }
};

}  // namespace nq::testsupport
