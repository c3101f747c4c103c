// The in-process ledger server that start-up runs when no remote one is
// named: two free loopback ports (gRPC and the web health port), the data in
// the state directory, serving in a thread of its own until Stop.
#pragma once

#include "core/error.h"
#include "core/mutex.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace nq::ledger {

class Server;

class EmbeddedServer {
 public:
  EmbeddedServer(std::unique_ptr<Server> srv, std::string grpc_host, int grpc_port, std::string web_host,
                 int web_port);
  ~EmbeddedServer();  // stops and joins the serving thread
  EmbeddedServer(const EmbeddedServer&) = delete;
  EmbeddedServer& operator=(const EmbeddedServer&) = delete;

  // Stops the server once and joins the serving thread: the first call
  // returns the server's stop error, later calls none.
  Error Stop() EXCLUDES(mu_);

  const std::string GRPCHost;
  const int GRPCPort;
  const std::string WebHost;
  const int WebPort;

 private:
  friend Result<std::unique_ptr<EmbeddedServer>> StartEmbedded(const std::string&, const std::string&,
                                                               const std::string&);
  std::unique_ptr<Server> srv_;
  Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::thread serving_;
};

// Starts the server with the one login `user`/`password`.
Result<std::unique_ptr<EmbeddedServer>> StartEmbedded(const std::string& state_dir, const std::string& user,
                                                      const std::string& password);

// A loopback port that was free a moment ago.
Result<int> FreeTCPPort();
// Dials host:port every 100 ms (200 ms per attempt) until it answers;
// "not reachable at HOST:PORT within 10s" after the time-out.
Error WaitForTCP(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace nq::ledger
