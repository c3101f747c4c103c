// The ledger server: the store behind a gRPC interface on a loopback (or
// given) address, with one administrator login, and a minimal HTTP health
// answer on a second port. Logins open sessions; a session has a current
// database ("defaultdb" exists from the start) that later calls act on.
#pragma once

#include "core/error.h"

#include <memory>
#include <string>

namespace nq::ledger {

struct ServerOptions {
  std::string data_dir;  // the databases and the server's id (made owner-only)
  std::string address = "127.0.0.1";
  int grpc_port = 3322;
  int web_port = 0;  // 0: no health port
  std::string user;
  std::string password;  // an empty one admits nobody
};

class Server {
 public:
  explicit Server(ServerOptions opts);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the store: the data directory, the server's id, "defaultdb".
  Error Initialize();
  // Binds both ports and serves until Stop; returns the failure to bind.
  Error Serve();
  // Ends Serve (and refuses a later one); safe to call more than once.
  Error Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The server's id in `data_dir` (32 hex digits), made on first use.
Result<std::string> LoadOrCreateServerID(const std::string& data_dir);

}  // namespace nq::ledger
