// The tenant's security log read page by page: each page holds `limit` events,
// newest first, and the total counts every matching event.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <thread>

namespace nq::e2e {
namespace {

using nlohmann::json;

class SecurityLogPagesE2E : public BackendTest {};

TEST_P(SecurityLogPagesE2E, PagesSplitTheTenantsEvents) {
  BackendServer s(GetParam(), {"--test"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  // Three sign-ins, three login_success events (stored in the background); the
  // last session is the one in force.
  SignIn(s);
  SignIn(s);
  const probe::Headers admin = SignIn(s);
  const std::string path = "/api/v1/security-events/?event_type=login_success&limit=2";
  json first;
  for (int i = 0; i < 100; ++i) {
    first = json::parse(s.Do("GET", path, admin).body, nullptr, false);
    if (first.is_object() && first.value("total", 0) == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(first["total"], 3) << first.dump();
  ASSERT_EQ(first["events"].size(), 2u);

  struct Case {
    std::string page;
    size_t size;
  } cases[] = {{"&page=2", 1}, {"&page=3", 0}, {"&page=0", 2}, {"&page=x", 2}, {"&page=-4", 2}};
  for (const Case& c : cases) {
    json got = json::parse(s.Do("GET", path + c.page, admin).body);
    EXPECT_EQ(got["total"], 3) << c.page;
    EXPECT_EQ(got["events"].size(), c.size) << c.page;
  }
  // Pages 1 and 2 together hold each event once.
  json second = json::parse(s.Do("GET", path + "&page=2", admin).body);
  std::set<std::string> ids;
  for (const json* p : {&first, &second})
    for (const json& e : (*p)["events"]) ids.insert(e["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Backends, SecurityLogPagesE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
