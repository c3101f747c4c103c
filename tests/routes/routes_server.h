// An App on a free loopback port for the length of a test, usable beside any
// fixture (the data-layer fixture included).
#pragma once

#include "http/app.h"
#include "test_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace nq::routes::testing {

using http::testing::Client;
using http::testing::Fetch;
using http::testing::Headers;
using http::testing::Reply;

class TestServer {
 public:
  TestServer() : app_(std::make_unique<http::App>(Options())) {}
  ~TestServer() { app_->Shutdown(std::chrono::seconds(2)); }
  http::App& app() { return *app_; }
  // Binds a free loopback port and starts serving.
  void Start() {
    ASSERT_FALSE(app_->Bind("127.0.0.1", 0)) << "bind";
    ASSERT_FALSE(app_->Start()) << "start";
  }
  uint16_t port() const { return app_->Port(); }
  Reply Do(const std::string& method, const std::string& target, const Headers& h = {}, const std::string& body = {}) {
    return Fetch(port(), method, target, h, body);
  }

 private:
  static http::AppOptions Options() {
    http::AppOptions o;
    o.io_threads = 1;
    o.worker_threads = 2;
    return o;
  }
  std::unique_ptr<http::App> app_;
};

// Polls `cond` for up to 10 s: generous, only to keep a broken build from hanging.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

}  // namespace nq::routes::testing
