#include "support/fake_broker.h"

#include "core/context.h"
#include "core/http_client.h"
#include "support/listen_port.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace nq::testsupport {

FakeBroker::FakeBroker() : port_(ClaimListenPort()) {
  pid_ = ::fork();
  if (pid_ == 0) {
    const std::string port = std::to_string(port_);
    ::execl("/usr/bin/python3", "python3", NQ_FAKEBROKER_SCRIPT, "--port", port.c_str(), static_cast<char*>(nullptr));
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

FakeBroker::~FakeBroker() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

nlohmann::json FakeBroker::Control(const std::string& what, const nlohmann::json& body) const {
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

void FakeBroker::Override(const std::string& path, int status, int delay_ms, const std::string& body) const {
  (void)Control("override", {{"path", path}, {"status", status}, {"delay_ms", delay_ms}, {"body", body}});
}

}  // namespace nq::testsupport
