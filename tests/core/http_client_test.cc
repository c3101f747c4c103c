// The outbound HTTP client against a small loopback server: what it sends,
// what it reads back, and how time-outs, the size cap, cancellation and the
// address guard end a request.
#include "core/http_client.h"

#include "core/address_guard.h"

#include "http/app.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace nq {
namespace {

using nlohmann::json;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<http::App>();
    app_->Post("/echo", [](http::Ctx& c) -> Error {
      json seen = json::object();
      for (const char* h : {"Accept", "Content-Type", "Expect", "User-Agent", "X-Empty", "X-Token"}) {
        if (std::string_view v = c.Get(h); !v.empty()) seen[h] = std::string(v);
      }
      c.Set("X-Reply", "yes");
      return c.JSON(201, json{{"headers", seen}, {"body", std::string(c.Body())}, {"method", std::string(c.Method())}});
    });
    app_->Add("PUT", "/echo", {[](http::Ctx& c) -> Error {
                return c.JSON(200, json{{"body", std::string(c.Body())}, {"method", std::string(c.Method())}});
              }});
    app_->Get("/slow", [this](http::Ctx& c) -> Error {
      ++slow_hits_;
      for (int i = 0; i < 150 && !c.RequestContext().Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return c.SendString("late");
    });
    app_->Get("/big", [](http::Ctx& c) -> Error { return c.SendString(std::string(100 * 1024, 'x')); });
    app_->Get("/moved", [](http::Ctx& c) -> Error { return c.Redirect("/big", 302); });
    ASSERT_FALSE(app_->Bind("127.0.0.1", 0));
    ASSERT_FALSE(app_->Start());
    base_ = "http://127.0.0.1:" + std::to_string(app_->Port());
  }
  void TearDown() override { app_->Shutdown(std::chrono::seconds(5)); }

  std::unique_ptr<http::App> app_;
  std::string base_;
  std::atomic<int> slow_hits_{0};
};

TEST_F(HttpClientTest, SendsOnlyTheGivenHeadersAndReadsTheAnswer) {
  net::HttpClient client;
  net::Request r;
  r.method = "POST";
  r.url = base_ + "/echo";
  r.headers = {{"X-Token", "t1"}, {"X-Empty", ""}};
  r.body = "payload";
  auto res = client.Do(Context::Background(), r);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->Header("x-reply"), "yes");  // any letter case
  EXPECT_EQ(res->Header("X-Missing"), "");
  auto body = res->Json();
  ASSERT_TRUE(body.ok());
  // No Accept, Content-Type, Expect or User-Agent of curl's own.
  EXPECT_EQ((*body)["headers"], (json{{"X-Token", "t1"}}));
  EXPECT_EQ((*body)["body"], "payload");

  net::ClientOptions o;
  o.user_agent = "nqdb-test";
  net::HttpClient named(o);
  auto json_post = named.PostJSON(Context::Background(), base_ + "/echo", json{{"a", 1}});
  ASSERT_TRUE(json_post.ok()) << json_post.error().Message();
  EXPECT_EQ((*json_post->Json())["headers"],
            (json{{"Content-Type", "application/json"}, {"User-Agent", "nqdb-test"}}));
  EXPECT_EQ((*json_post->Json())["body"], R"({"a":1})");

  r.method = "PUT";
  auto put = client.Do(Context::Background(), r);
  ASSERT_TRUE(put.ok()) << put.error().Message();
  EXPECT_EQ((*put->Json())["method"], "PUT");
  EXPECT_EQ((*put->Json())["body"], "payload");

  auto not_json = client.Get(Context::Background(), base_ + "/big");
  ASSERT_TRUE(not_json.ok());
  EXPECT_FALSE(not_json->Json().ok());
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  net::HttpClient client;
  auto res = client.Get(Context::Background(), base_ + "/moved");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->Header("Location"), "/big");
  net::Request r;
  r.url = base_ + "/moved";
  r.follow_redirects = true;
  auto followed = client.Do(Context::Background(), r);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body.size(), 100u * 1024);
}

TEST_F(HttpClientTest, TheFinalAnswersHeadIsToldApartFromItsBody) {
  net::HttpClient client;
  std::vector<std::pair<int, std::string>> heads;
  net::Request r;
  r.on_head = [&heads](const net::Response& h) { heads.emplace_back(h.status, h.Header("Location")); };
  // A redirect is the final answer unless it is followed.
  r.url = base_ + "/moved";
  ASSERT_TRUE(client.Do(Context::Background(), r).ok());
  r.follow_redirects = true;
  ASSERT_TRUE(client.Do(Context::Background(), r).ok());
  // A body past the cap fails once its head is in; a refused connection
  // before any.
  r.url = base_ + "/big";
  r.max_response_bytes = 1024;
  EXPECT_FALSE(client.Do(Context::Background(), r).ok());
  r.url = "http://127.0.0.1:1/";
  EXPECT_FALSE(client.Do(Context::Background(), r).ok());
  EXPECT_EQ(heads, (std::vector<std::pair<int, std::string>>{{302, "/big"}, {200, ""}, {200, ""}}));
}

TEST_F(HttpClientTest, ResponseLargerThanTheCapFails) {
  net::ClientOptions o;
  o.max_response_bytes = 10 * 1024;
  net::HttpClient client(o);
  auto res = client.Get(Context::Background(), base_ + "/big");
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().Message().find("response body larger than 10240 bytes"), std::string::npos)
      << res.error().Message();

  net::Request r;
  r.url = base_ + "/big";
  r.max_response_bytes = 100 * 1024;  // exactly the body: allowed
  auto fits = client.Do(Context::Background(), r);
  ASSERT_TRUE(fits.ok()) << fits.error().Message();
  EXPECT_EQ(fits->body.size(), 100u * 1024);
}

TEST_F(HttpClientTest, TimeOutAndCancellationEndTheRequest) {
  net::HttpClient client;
  net::Request r;
  r.url = base_ + "/slow";
  r.timeout = std::chrono::milliseconds(200);
  auto timed_out = client.Do(Context::Background(), r);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_NE(timed_out.error().Message().find("Timeout"), std::string::npos) << timed_out.error().Message();

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cancel();
  });
  auto canceled = client.Get(ctx, base_ + "/slow");
  stopper.join();
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(canceled.error().Is(Context::Canceled())) << canceled.error().Message();
  EXPECT_NE(canceled.error().Message().find("Get \"" + base_ + "/slow\": "), std::string::npos);

  // An ended context sends nothing.
  int hits = slow_hits_;
  auto late = client.Get(ctx, base_ + "/slow");
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(Context::Canceled()));
  EXPECT_EQ(slow_hits_, hits);
}

TEST_F(HttpClientTest, AddressGuardSeesTheResolvedAddressAndCanRefuseIt) {
  std::vector<std::string> seen;
  net::ClientOptions o;
  o.address_guard = [&seen](std::string_view host, std::string_view ip) -> Error {
    seen.push_back(std::string(host) + "=" + std::string(ip));
    if (ip.starts_with("127.")) return NewError("loopback address");
    return Error();
  };
  net::HttpClient client(o);
  std::string url = "http://localhost:" + std::to_string(app_->Port()) + "/slow";
  auto res = client.Get(Context::Background(), url);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().Message().find("address refused: loopback address"), std::string::npos)
      << res.error().Message();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().rfind("localhost=", 0), 0u) << seen.front();
  EXPECT_EQ(slow_hits_, 0);
}

TEST_F(HttpClientTest, RequestGuardReplacesTheClientsGuard) {
  net::HttpClient client;  // no guard of its own
  net::Request r;
  r.url = base_ + "/moved";
  r.address_guard = net::MakeAddressGuard({});
  auto refused = client.Do(Context::Background(), r);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("address refused: 127.0.0.1 is a loopback address"), std::string::npos)
      << refused.error().Message();
  r.address_guard = net::MakeAddressGuard({net::ParseCidrList("127.0.0.1/32").value()});
  auto admitted = client.Do(Context::Background(), r);
  ASSERT_TRUE(admitted.ok()) << admitted.error().Message();
  EXPECT_EQ(admitted->status, 302);
}

}  // namespace
}  // namespace nq
