// nq_ledger_server in a scratch directory with a login of its own, for a
// serve reaching it through --ledger-host.
#pragma once

#include "e2e_backend.h"

#include <regex>
#include <string>
#include <vector>

namespace nq::e2e {

class RemoteLedger {
 public:
  static constexpr const char* kUser = "ledger-operator";
  static constexpr const char* kPassword = "remote-ledger-pass";

  RemoteLedger()
      : proc_({"--state-dir", "state", "--port", "0"}, {{"NQ_LEDGER_USER", kUser}, {"NQ_LEDGER_PASSWORD", kPassword}},
              "", NQ_LEDGER_SERVER_BINARY) {
    Eventually([&] { return proc_.Stdout().find('\n') != std::string::npos; }, std::chrono::seconds(15));
    std::smatch m;
    std::string out = proc_.Stdout();
    if (std::regex_search(out, m, std::regex("port (\\d+)"))) port_ = std::stoi(m[1]);
  }
  ~RemoteLedger() { proc_.Stop(SIGTERM); }
  int port() const { return port_; }
  std::string Stderr() const { return proc_.Stderr(); }
  // The serve arguments that reach this server.
  std::vector<std::string> ServeArgs() const {
    return {"--ledger-host=127.0.0.1", "--ledger-grpc-port=" + std::to_string(port_),
            std::string("--ledger-user=") + kUser, std::string("--ledger-password=") + kPassword};
  }

 private:
  NqdbProcess proc_;
  int port_ = 0;
};

}  // namespace nq::e2e
