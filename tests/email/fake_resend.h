// A fake of the Resend API on loopback: it records every request and answers
// with what the test set up.
#pragma once

#include "http/test_server.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace nq::email::testing {

// The strings are copies, so a record stays valid after its request is over. A body that is not
// valid JSON is kept as a discarded value, which differs from null.
struct Recorded {
  std::string method;
  std::string path;
  std::string authorization;
  std::string content_type;
  nlohmann::json body;  // null when the request had none
};

class FakeResendTest : public http::testing::ServerTest {
 protected:
  void SetUp() override {
    auto handle = [this](http::Ctx& c) -> Error {
      std::lock_guard lk(mu_);
      Recorded r{std::string(c.Method()), std::string(c.Path()), std::string(c.Get("Authorization")),
                 std::string(c.Get("Content-Type")), nullptr};
      if (!c.Body().empty()) r.body = nlohmann::json::parse(c.Body(), nullptr, false);
      requests_.push_back(std::move(r));
      c.Status(status_);
      c.Set("Content-Type", "application/json");
      return c.Send(answer_);
    };
    // Both routes share one handler, and they are registered before Run starts the server.
    app().Post("/emails", handle);
    app().Get("/emails/:id", handle);
    Run();
  }

  // Meaningful once SetUp has run, when the port is known.
  std::string BaseURL() { return "http://127.0.0.1:" + std::to_string(port()); }

  // The answer stays in force for each later request until it is replaced; it is not used up.
  void Answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    answer_ = std::move(body);
  }

  // Returns a copy made under the lock, so the caller can walk it while requests still arrive.
  std::vector<Recorded> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string answer_ = R"({"id":"4ef9a417-02e9-4d39-ad75-9611e0fcc33c"})";
  std::vector<Recorded> requests_;
};

}  // namespace nq::email::testing
