// A scripted outside service on a loopback port: it answers each
// "METHOD path" with the reply set for it (404 otherwise) and keeps every
// request it received for the test to inspect.
#pragma once

#include "http/app.h"
#include "http/url.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nq::testing {

class FakeServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};  // held back this long (or until the client leaves)
  };
  struct Seen {
    std::string method;
    std::string target;  // path and query as received
    std::string authorization;
    std::string content_type;
    std::string idempotency_key;
    std::string body;
    std::vector<std::pair<std::string, std::string>> Form() const { return http::ParseQuery(body); }
  };

  FakeServer() : app_(std::make_unique<http::App>()) {
    app_->Use([this](http::Ctx& c) -> Error {
      Reply reply{404, R"({"error":{"message":"no such route"}})"};
      {
        std::lock_guard lock(mu_);
        seen_.push_back(Seen{std::string(c.Method()), std::string(c.OriginalURL()), std::string(c.Get("Authorization")),
                             std::string(c.Get("Content-Type")), std::string(c.Get("Idempotency-Key")),
                             std::string(c.Body())});
        std::string key = std::string(c.Method()) + " " + std::string(c.Path());
        if (auto it = replies_.find(key); it != replies_.end()) reply = it->second;
        if (auto it = made_.find(key); it != made_.end()) reply = it->second(seen_.back());
        // A repeated idempotency key gets the first answer again; the same key
        // with other parameters is refused, as the provider does.
        if (std::string idem(c.Get("Idempotency-Key")); !idem.empty()) {
          auto [it, fresh] = keyed_.try_emplace(idem, Keyed{std::string(c.Body()), reply});
          if (!fresh) {
            // A replay answers at once.
            Reply first = it->second.reply;
            first.delay = std::chrono::milliseconds(0);
            reply = it->second.body == c.Body()
                        ? first
                        : Reply{400, R"({"error":{"type":"idempotency_error","message":"Keys for idempotent requests can only be used with the same parameters they were first used with."}})"};
          }
        }
      }
      auto until = std::chrono::steady_clock::now() + reply.delay;
      while (std::chrono::steady_clock::now() < until && !c.RequestContext().Done()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      c.Set("Content-Type", "application/json");
      c.Set("Request-Id", "req_fake");
      c.Status(reply.status);
      return c.Send(reply.body);
    });
    EXPECT_FALSE(app_->Bind("127.0.0.1", 0));
    EXPECT_FALSE(app_->Start());
  }
  ~FakeServer() { app_->Shutdown(std::chrono::seconds(5)); }

  void On(const std::string& method, const std::string& path, Reply r) {
    std::lock_guard lock(mu_);
    replies_[method + " " + path] = std::move(r);
  }
  // Each request's reply made from the request (a fresh id per call, say).
  void OnEach(const std::string& method, const std::string& path, std::function<Reply(const Seen&)> make) {
    std::lock_guard lock(mu_);
    made_[method + " " + path] = std::move(make);
  }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(app_->Port()); }

 private:
  std::unique_ptr<http::App> app_;
  mutable std::mutex mu_;
  struct Keyed {
    std::string body;
    Reply reply;
  };
  std::map<std::string, Reply> replies_;
  std::map<std::string, std::function<Reply(const Seen&)>> made_;
  std::map<std::string, Keyed> keyed_;
  std::vector<Seen> seen_;
};

using FormList = std::vector<std::pair<std::string, std::string>>;

}  // namespace nq::testing
