// The public start-up answer GET /api/v1/bootstrap against the real nqdb,
// byte for byte: its keys in their fixed order, with and without the optional
// ones.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

namespace nq::e2e {
namespace {

using nlohmann::json;

class PublicInfoE2E : public BackendTest {};

std::string Version(const BackendServer& s) {
  return json::parse(s.Do("GET", "/api/v1/version").body).at("version").get<std::string>();
}

TEST_P(PublicInfoE2E, BootstrapAnswersItsKeysInOrder) {
  {
    BackendServer s(GetParam(), {"--test", "--analytics-domain", "nq.example", "--analytics-host",
                                 "https://stats.example", "--public-url", "https://nq.example"});
    ASSERT_TRUE(s.ready()) << s.process().Stderr();
    probe::Reply r = s.Do("GET", "/api/v1/bootstrap");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"version":")" + Version(s) +
                          R"(","public_url":"https://nq.example","analytics":{"enabled":true,"domain":"nq.example",)"
                          R"("host":"https://stats.example"},"google_oauth_configured":false})");
  }
  // A hosted deployment has no default public URL.
  BackendServer s(GetParam(), {"--test", "--deployment", "hosted"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  EXPECT_EQ(s.Do("GET", "/api/v1/bootstrap").body,
            R"({"version":")" + Version(s) + R"(","analytics":{"enabled":false},"google_oauth_configured":false})");
  // Both Google values make sign-in configured; the DSN comes last.
  probe::Reply put = s.Do("PUT", "/api/v1/admin/config/", SignIn(s),
                          R"({"google_client_id":"cid","google_client_secret":"csecret",)"
                          R"("sentry_dsn":"https://pub@errors.example/5"})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(s.Do("GET", "/api/v1/bootstrap").body,
            R"({"version":")" + Version(s) + R"(","analytics":{"enabled":false},"google_oauth_configured":true,)"
                                             R"("sentry_dsn":"https://pub@errors.example/5"})");
}

INSTANTIATE_TEST_SUITE_P(Backends, PublicInfoE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
