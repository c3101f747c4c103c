// nq_ledger_server --state-dir DIR [--port N] [--database NAME]...
// Serves the ledger on 127.0.0.1 (a free port when N is 0 or absent) with the
// login from NQ_LEDGER_USER and NQ_LEDGER_PASSWORD (kept out of the command
// line), makes the named databases, prints "port N" and serves until SIGINT
// or SIGTERM.
#include "ledger/client.h"
#include "ledger/embedded.h"
#include "ledger/server.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Reads flag/value pairs and the login from the environment, then runs the server on a second
// thread while the main thread handles setup and shutdown. The order matters: signals are blocked
// first, the server is initialized before it serves, and databases are created once the port
// answers. The port line is printed last, so whoever reads it can connect at once and find the
// named databases. Bad usage exits with 2, a failed start with 1, and a signalled stop with 0.
int main(int argc, char** argv) {
  std::string dir;
  int port = 0;
  std::vector<std::string> databases;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--state-dir") {
      dir = argv[i + 1];
    } else if (flag == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (flag == "--database") {
      databases.push_back(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  const char* user = std::getenv("NQ_LEDGER_USER");
  const char* password = std::getenv("NQ_LEDGER_PASSWORD");
  if (dir.empty() || !user || !password || !*password) {
    std::fprintf(stderr, "usage: NQ_LEDGER_USER=u NQ_LEDGER_PASSWORD=p %s --state-dir DIR [--port N]\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Done before any thread is started here, because new threads inherit the mask. A thread with
  // SIGTERM unblocked could take the signal by its default action and end the process before
  // sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (port == 0) {
    auto p = nq::ledger::FreeTCPPort();
    if (!p.ok()) {
      std::fprintf(stderr, "%s\n", p.error().Message().c_str());
      return 1;
    }
    port = *p;
  }
  nq::ledger::ServerOptions o;
  o.data_dir = dir;
  o.grpc_port = port;
  o.user = user;
  o.password = password;
  nq::ledger::Server srv(o);
  if (nq::Error e = srv.Initialize()) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  }
  nq::Error serve_error;
  std::thread serving([&] { serve_error = srv.Serve(); });
  if (nq::Error e = nq::ledger::WaitForTCP("127.0.0.1", port, std::chrono::seconds(10))) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    (void)srv.Stop();
    // Destroying a std::thread that is still joinable calls std::terminate, so the thread is
    // joined after Stop and before returning.
    serving.join();
    return 1;
  }
  if (!databases.empty()) {
    nq::ledger::ClientOptions c;
    c.port = port;
    c.state_dir = dir;
    auto client = nq::ledger::Client::Open(nq::Context::Background(), c, user, password, "defaultdb");
    for (const std::string& db : databases) {
      // A failed Open is reported through the same path as a failed CreateDatabase, under the
      // first database name.
      nq::Error e = client.ok() ? (*client)->CreateDatabase(nq::Context::Background(), db) : client.error();
      if (e) {
        std::fprintf(stderr, "create database %s: %s\n", db.c_str(), e.Message().c_str());
        return 1;
      }
    }
  }
  std::printf("port %d\n", port);
  // Stdout is usually fully buffered when it is a pipe, and the process now blocks in sigwait, so
  // without the flush a parent would wait for the port line.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (void)srv.Stop();
  serving.join();
  return 0;
}
