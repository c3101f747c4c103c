// A running nqdb on SQLite (the local database file of its scratch directory)
// or on PostgreSQL (a database of its own on the server of NQ_TEST_PG_DSN),
// with direct SQL access through the sqlite3 and psql command-line clients.
#pragma once

#include "http_probe.h"
#include "nqdb_process.h"
#include "support/shell_out.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nq::e2e {

using testsupport::ShellOut;

// Polls `done` until it holds or `bound` has passed; whether it held. For rows
// the server writes in the background (security events): the bound is
// generous, as a loaded machine may take seconds to write them.
template <class Pred>
bool Eventually(Pred done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class BackendServer {
 public:
  // False (and the test is to be skipped) when PostgreSQL is asked for but not configured.
  static bool Available(const std::string& backend) {
    return backend == "sqlite" || (std::getenv("NQ_TEST_PG_DSN") && std::getenv("NQ_TEST_PG_PORT"));
  }

  // `binary` replaces the nqdb of the build when given.
  BackendServer(const std::string& backend, std::vector<std::string> extra = {}, Env env = {}, std::string binary = {})
      : backend_(backend), port_(FreePort()), binary_(std::move(binary)) {
    std::vector<std::string> args = {"serve", "--port", std::to_string(port_), "--metrics-port", "0",
                                     "--admin-email", "ops@example.com", "--admin-password", "Correct-Horse-9"};
    if (backend == "postgres") {
      pg_port_ = std::getenv("NQ_TEST_PG_PORT");
      static int seq = 0;
      db_ = "e2e_c_" + std::to_string(::getpid()) + "_" + std::to_string(++seq);
      ShellOut(Psql("postgres", "CREATE DATABASE " + db_));
      args.insert(args.end(), {"--db-host", "127.0.0.1", "--db-port", pg_port_, "--db-username", "nqtest",
                               "--db-name", db_, "--db-sslmode", "disable"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    args_ = args;
    env_ = env;
    proc_ = std::make_unique<NqdbProcess>(args, std::move(env), std::string(), binary_);
    ready_ = proc_->WaitReady(port_, std::chrono::seconds(30));
  }
  ~BackendServer() {
    proc_->Stop(SIGTERM);
    for (auto& p : stopped_) p.reset();  // the first one removes the scratch directory
    if (!db_.empty()) ShellOut(Psql("postgres", "DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)"));
  }

  // Stops the server (SIGKILL: kills it) and starts it again on the same
  // database and directory (for settings read only at start).
  bool Restart(int sig = SIGTERM) {
    proc_->Stop(sig);
    std::string dir = proc_->dir();
    stopped_.push_back(std::move(proc_));
    proc_ = std::make_unique<NqdbProcess>(args_, env_, dir, binary_);
    ready_ = proc_->WaitReady(port_, std::chrono::seconds(30));
    return ready_;
  }

  // The arguments of a serve on this server's database (and its sealing
  // key), run from another directory and listening on `port`.
  std::vector<std::string> SameDatabaseArgs(uint16_t port) const {
    std::vector<std::string> args = args_;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--port") args[i + 1] = std::to_string(port);
    }
    if (backend_ == "sqlite") args.insert(args.end(), {"--sqlite-dsn", proc_->dir() + "/nq.db"});
    if (backend_ == "postgres") args.insert(args.end(), {"--seal-key-file", proc_->dir() + "/nq-seal.key"});
    return args;
  }
  // The PostgreSQL database's name (empty on SQLite) and psql on it.
  const std::string& database() const { return db_; }
  std::string PsqlCommand() const {
    return "psql -h 127.0.0.1 -p " + pg_port_ + " -U nqtest -d " + db_ + " -q";
  }

  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  const std::string& backend() const { return backend_; }
  NqdbProcess& process() { return *proc_; }

  // Runs one statement on the server's database; the rows as text.
  std::string Sql(const std::string& sql) const {
    if (backend_ == "postgres") return ShellOut(Psql(db_, sql));
    return ShellOut("sqlite3 -cmd '.timeout 5000' '" + proc_->dir() + "/nq.db' \"" + sql + "\" 2>&1");
  }

  probe::Reply Do(const std::string& method, const std::string& target, const probe::Headers& h = {},
                  const std::string& body = {}) const {
    return probe::Fetch(port_, method, target, h, body);
  }

 private:
  std::string Psql(const std::string& db, const std::string& sql) const {
    return "psql -h 127.0.0.1 -p " + pg_port_ + " -U nqtest -d " + db + " -At -c \"" + sql + "\" 2>&1";
  }

  std::string backend_;
  uint16_t port_;
  std::string binary_;
  std::string pg_port_, db_;
  std::vector<std::string> args_;
  Env env_;
  std::unique_ptr<NqdbProcess> proc_;
  std::vector<std::unique_ptr<NqdbProcess>> stopped_;
  bool ready_ = false;
};

}  // namespace nq::e2e
