// A minimal HTTP listener that answers GET / with 200 and a JSON status, so
// that the ledger server's second (web) port is a real, checkable service.
#pragma once

#include "core/error.h"
#include "core/mutex.h"

#include <string>
#include <thread>

namespace nq::ledger {

class HealthPort {
 public:
  HealthPort() = default;
  ~HealthPort() { Stop(); }
  HealthPort(const HealthPort&) = delete;
  HealthPort& operator=(const HealthPort&) = delete;

  Error Start(const std::string& address, int port);
  void Stop();

 private:
  void Loop(int listen_fd, int wake_fd);

  Mutex mu_;
  std::thread thread_ GUARDED_BY(mu_);
  int wake_fd_ GUARDED_BY(mu_) = -1;
};

}  // namespace nq::ledger
