// The fake federation broker (tests/fakebroker/fakebroker.py) as a child
// process on a claimed loopback port, with its control API.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace nq::testsupport {

class FakeBroker {
 public:
  FakeBroker();  // starts it and waits until it answers
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  bool ready() const { return ready_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A control call (GET without a body, POST with one); the answer's JSON, or
  // null for an empty answer.
  nlohmann::json Control(const std::string& what, const nlohmann::json& body = nullptr) const;
  // Answer `path` with `status` (and `body`), after `delay_ms`.
  void Override(const std::string& path, int status, int delay_ms = 0, const std::string& body = "") const;
  nlohmann::json Requests() const { return Control("requests"); }
  // A peer installation with keys of its own, registered: tenant_id, public_key, encryption_key.
  nlohmann::json NewPeer() const { return Control("peers", nlohmann::json::object()); }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

}  // namespace nq::testsupport
