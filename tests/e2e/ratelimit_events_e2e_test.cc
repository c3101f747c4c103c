// Rate-limit refusals in the security-event log of the real nqdb: the first
// refusal of a window is readable right after it, and the window's count
// follows when the window closes (here: when the server stops).
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace nq::e2e {
namespace {

using nlohmann::json;

class RateLimitEventsE2E : public BackendTest {};

TEST_P(RateLimitEventsE2E, FirstRefusalIsStoredAtOnceAndTheCountWhenTheWindowCloses) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  const probe::Headers admin = SignIn(s);
  auto post = [&] {
    return s.Do("POST", "/api/v1/contact/", {{"Content-Type", "application/json"}, {"User-Agent", "flood/1"}},
                R"({"type":"newsletter","email":"a@example.com"})");
  };
  // The contact form admits five posts an hour from one address.
  for (int i = 0; i < 5; ++i) ASSERT_NE(post().status, 429) << i;
  ASSERT_EQ(post().status, 429);

  // Stored in the background, but without waiting for the window.
  json log;
  for (int i = 0; i < 100; ++i) {
    probe::Reply r = s.Do("GET", "/api/v1/admin/security-events/?event_type=rate_limit_ip", admin);
    ASSERT_EQ(r.status, 200) << r.body;
    log = json::parse(r.body);
    if (log["total"] != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(log["total"], 1) << log.dump();
  const json& first = log["items"][0];
  EXPECT_EQ(first["severity"], "warn");
  EXPECT_EQ(first["outcome"], "denied");
  EXPECT_EQ(first["actor_ip"], "127.0.0.1");
  EXPECT_EQ(first["user_agent"], "flood/1");
  EXPECT_EQ(first["request_path"], "/api/v1/contact/");
  EXPECT_EQ(first["request_method"], "POST");
  EXPECT_FALSE(first.contains("details")) << first.dump();
  EXPECT_FALSE(first.contains("actor_email"));

  // Two more refusals in the same window; stopping closes it with its count.
  ASSERT_EQ(post().status, 429);
  ASSERT_EQ(post().status, 429);
  ASSERT_EQ(s.process().Stop(SIGTERM), 0);
  EXPECT_EQ(s.Sql("SELECT count(*) FROM security_events WHERE event_type = 'rate_limit_ip' AND details IS NULL"), "1");
  EXPECT_EQ(s.Sql("SELECT details FROM security_events WHERE event_type = 'rate_limit_ip' AND details IS NOT NULL"),
            R"({"count":"3"})");
}

INSTANTIATE_TEST_SUITE_P(Backends, RateLimitEventsE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
