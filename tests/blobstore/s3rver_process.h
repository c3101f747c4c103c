// A real S3-compatible server (s3rver from tests/s3rver, installed by the
// set-up script) as a child process on a loopback port chosen by the server,
// with a scratch data directory. Its access key is checked; path-style only.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace nq::testsupport {

class S3rverProcess {
 public:
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";

  S3rverProcess() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nq-s3rver-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const std::string script = std::string(NQ_S3RVER_DIR) + "/node_modules/s3rver/bin/s3rver.js";
      ::execlp("node", "node", script.c_str(), "-d", dir_.c_str(), "-a", "127.0.0.1", "-p", "0",
               "--no-vhost-buckets", "--silent", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The server names its port on its first line: "S3rver listening on 127.0.0.1:PORT".
    FILE* f = ::fdopen(out[0], "r");
    char line[256];
    while (f && std::fgets(line, sizeof line, f)) {
      std::string l(line);
      const size_t colon = l.rfind(':');
      if (l.find("listening on") != std::string::npos && colon != std::string::npos) {
        port_ = std::atoi(l.c_str() + colon + 1);
        break;
      }
    }
    // Nothing more is written: the server runs silent.
    reader_ = f;
  }
  ~S3rverProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (reader_) std::fclose(reader_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  S3rverProcess(const S3rverProcess&) = delete;
  S3rverProcess& operator=(const S3rverProcess&) = delete;

  bool ready() const { return port_ > 0; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
  FILE* reader_ = nullptr;
};

}  // namespace nq::testsupport
