// A sign-in flood from one address against the real nqdb (limiter on, CSRF on):
// its refusals become two security events per address and window (the first
// refusal and the window's count), other events recorded meanwhile are all
// kept, and the refusals are logged at a rate.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <sstream>
#include <thread>

namespace nq::e2e {
namespace {

using nlohmann::json;

class FloodE2E : public BackendTest {};

// "name=value" of the first Set-Cookie whose name starts with `prefix`.
std::string CookiePair(const probe::Reply& r, const std::string& prefix) {
  auto [b, e] = r.headers.equal_range("set-cookie");
  for (auto it = b; it != e; ++it) {
    if (it->second.rfind(prefix, 0) == 0) return it->second.substr(0, it->second.find(';'));
  }
  return "";
}

TEST_P(FloodE2E, SignInFloodIsCountedPerAddressAndWindowAndCrowdsOutNothing) {
  BackendServer s(GetParam());
  ASSERT_TRUE(s.ready()) << s.process().Stderr();

  // A browser session (through the CSRF check) makes an API key and exchanges
  // it for a bearer token, whose role-less requests to the platform
  // administration are the genuine denials.
  const std::string csrf = CookiePair(s.Do("GET", "/api/v1/version"), "csrf_token");
  ASSERT_FALSE(csrf.empty());
  const std::string token = csrf.substr(csrf.find('=') + 1);
  probe::Headers browser = {{"Cookie", csrf}, {"X-CSRF-Token", token}, {"Content-Type", "application/json"}};
  probe::Reply in = s.Do("POST", "/api/v1/login/", browser,
                         json{{"email", "ops@example.com"}, {"password", "Correct-Horse-9"}}.dump());
  ASSERT_EQ(in.status, 200) << in.body;
  browser.push_back({"sessionid", json::parse(in.body)["sessionid"]});
  probe::Reply key = s.Do("POST", "/api/v1/auth/api-keys/", browser, R"({"name":"ci","scopes":["graph:read"]})");
  ASSERT_EQ(key.status, 201) << key.body;
  probe::Reply tok = s.Do("POST", "/api/v1/auth/token/", {{"Content-Type", "application/json"}},
                          json{{"grant_type", "client_credentials"},
                               {"client_id", json::parse(key.body)["key_id"]},
                               {"client_secret", json::parse(key.body)["secret"]}}
                              .dump());
  ASSERT_EQ(tok.status, 200) << tok.body;
  const std::string bearer = "Bearer " + json::parse(tok.body)["access_token"].get<std::string>();

  std::atomic<int> refused{0}, admitted{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 8; ++t) {
    flood.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        (s.Do("GET", "/api/v1/login/").status == 429 ? refused : admitted)++;
      }
    });
  }
  int denied = 0;
  for (int i = 0; i < 20; ++i) {
    denied += s.Do("GET", "/api/v1/admin/log-level/", {{"Authorization", bearer}}).status == 403;
  }
  for (auto& t : flood) t.join();
  EXPECT_EQ(denied, 20);
  ASSERT_GT(refused.load(), 7000);

  // Stopping stores the open refusal window's count.
  ASSERT_EQ(s.process().Stop(SIGTERM), 0);
  EXPECT_EQ(s.Sql("SELECT count(*) FROM security_events WHERE event_type = 'rbac_denial'"), "20");
  const std::string ours = "SELECT details FROM security_events WHERE event_type = 'rate_limit_ip'"
                           " AND actor_ip = '127.0.0.1' AND details IS ";
  const int64_t firsts = std::stoll(s.Sql("SELECT count(*) FROM (" + ours + "NULL) AS f"));
  int64_t counted = 0, counts = 0;
  std::istringstream lines(s.Sql(ours + "NOT NULL"));
  for (std::string line; std::getline(lines, line); ++counts) {
    counted += std::stoll(json::parse(line)["count"].get<std::string>());
  }
  EXPECT_LE(firsts, 2) << "one window of 60 s, or two";
  EXPECT_LE(counts, firsts);
  // A count covers its window's first refusal; a window of one refusal has none.
  EXPECT_EQ(counted + (firsts - counts), refused.load());

  const std::string out = s.process().Stdout();
  std::size_t logged = 0;
  for (std::size_t at = out.find("\"status\":429"); at != std::string::npos; at = out.find("\"status\":429", at + 1)) {
    ++logged;
  }
  EXPECT_LT(logged, 100) << "refusals are logged at most once a second";
}

INSTANTIATE_TEST_SUITE_P(Backends, FloodE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
