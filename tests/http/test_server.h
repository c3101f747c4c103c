// Runs an App on a free loopback port for the length of a test.
#pragma once

#include "http/app.h"
#include "test_client.h"

#include <gtest/gtest.h>

#include <memory>

namespace nq::http::testing {

class ServerTest : public ::testing::Test {
 protected:
  // Builds the App; tests register their handlers on app() and then call Run().
  void MakeApp(AppOptions opts = {}) { app_ = std::make_unique<App>(std::move(opts)); }
  App& app() {
    if (!app_) MakeApp();
    return *app_;
  }
  void Run() {
    ASSERT_FALSE(app().Bind("127.0.0.1", 0)) << "bind";
    ASSERT_FALSE(app().Start());
  }
  uint16_t port() { return app().Port(); }
  Reply Get(const std::string& target, const Headers& h = {}) { return Fetch(port(), "GET", target, h); }

  void TearDown() override {
    if (app_) app_->Shutdown(std::chrono::seconds(2));
  }

  std::unique_ptr<App> app_;
};

}  // namespace nq::http::testing
