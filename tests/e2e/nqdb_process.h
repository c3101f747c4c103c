// Runs the real nqdb binary in a scratch directory with a controlled
// environment, captures its output, and stops it with signals.
#pragma once

#include "support/listen_port.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nq::e2e {

using Env = std::vector<std::pair<std::string, std::string>>;

// A loopback port for a server of the test to listen on (see support/listen_port.h).
inline uint16_t FreePort() { return testsupport::ClaimListenPort(); }

class NqdbProcess {
 public:
  // Starts `nqdb args...` in a new scratch directory (or `workdir` when given);
  // `binary` replaces the nqdb of the build when given.
  NqdbProcess(std::vector<std::string> args, Env env = {}, std::string workdir = {}, std::string binary = {});
  ~NqdbProcess();
  NqdbProcess(const NqdbProcess&) = delete;
  NqdbProcess& operator=(const NqdbProcess&) = delete;

  // Polls GET /livez on `port` until it answers 200; false as soon as the
  // process has exited. The default deadline is roomy: a first start migrates
  // a new database, which takes well over 15 s on a machine at a load of
  // several hundred.
  bool WaitReady(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Sends `sig` (when not 0) and waits for the exit; the exit code, or -1 on
  // timeout (the process is then killed), or 128+signal when a signal ended it.
  int Stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(15)) { return Stop(0, timeout); }
  void Signal(int sig);

  std::string Stdout() const;
  std::string Stderr() const;
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int exit_code_ = -2;
  bool own_dir_ = false;
  std::string dir_;
};

struct RunResult {
  int code = -1;
  std::string out, err;
};

// Runs a command that ends by itself.
RunResult RunNqdb(std::vector<std::string> args, Env env = {});

}  // namespace nq::e2e
