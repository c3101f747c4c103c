// A Python test server (a fake outside service) as a child process on a
// claimed loopback port: started with "--port N" (and its own arguments), ready once its
// /_control/health answers 200, stopped with the object. Its control API is
// under /_control/.
#pragma once

#include "core/context.h"
#include "core/http_client.h"
#include "support/listen_port.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace nq::testsupport {

class ScriptServer {
 public:
  // `args` go after "--port N".
  explicit ScriptServer(const char* script, std::vector<std::string> args = {}) : port_(ClaimListenPort()) {
    const std::string port = std::to_string(port_);
    std::vector<const char*> argv = {"python3", script, "--port", port.c_str()};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execv("/usr/bin/python3", const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    net::HttpClient http;
    while (std::chrono::steady_clock::now() < until) {
      auto r = http.Get(Context::Background(), URL() + "/_control/health");
      if (r.ok() && r->status == 200) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~ScriptServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  bool ready() const { return ready_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A control call (GET without a body, POST with one); the answer's JSON, or
  // null for an empty answer.
  nlohmann::json Control(const std::string& what, const nlohmann::json& body = nullptr) const {
    net::HttpClient http;
    net::Request r;
    r.url = URL() + "/_control/" + what;
    if (!body.is_null()) {
      r.method = "POST";
      r.body = body.dump();
      r.headers.emplace_back("Content-Type", "application/json");
    }
    auto resp = http.Do(Context::Background(), r);
    if (!resp.ok() || resp->body.empty()) return nullptr;
    return nlohmann::json::parse(resp->body, nullptr, false);
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

}  // namespace nq::testsupport
