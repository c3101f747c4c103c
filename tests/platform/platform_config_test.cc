// The platform configuration record: defaults and salt, validated updates, and
// the admin routes, on each database backend.
#include "core/services.h"
#include "data/data_fixture.h"
#include "data/gen/platform_config.h"
#include "api/platform/platform_config_routes.h"
#include "platform/platform_config.h"
#include "platform/update_input.h"
#include "routes_server.h"

#include <nlohmann/json.hpp>

#include <thread>

namespace nq::platform {
namespace {

using routes::testing::TestServer;

class PlatformConfigTest : public data::testing::DataTest {
 protected:
  // Reads the configuration, creating it if there is none. On failure the test is marked as failed
  // and null comes back, since ASSERT cannot be used in a function that returns a value.
  ConfigPtr Get() {
    auto c = GetOrCreate(ctx_, client_);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }
};

// 64 hex digits stand for 32 bytes; capitals do not count.
bool IsLowerHex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_P(PlatformConfigTest, FirstCallCreatesDefaultsAndLaterCallsReturnTheSameRow) {
  ConfigPtr c = Get();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->PlatformFeePct, 15);
  ASSERT_TRUE(c->NQXPackages.is_array());
  ASSERT_EQ(c->NQXPackages.size(), 3u);
  EXPECT_EQ(c->NQXPackages[2]["id"], "pkg_10");
  EXPECT_EQ(c->NQXPackages[1]["label"], "5 NQX Tokens — $4,500 (10% off)");
  EXPECT_EQ(c->NQXPackages[0]["usd_cents"], 100000);
  EXPECT_EQ(c->RateLimitLoginPerMin, 60);
  EXPECT_EQ(c->RateLimitQueryPerMin, 120);
  EXPECT_EQ(c->YARACiBranch, "main");
  EXPECT_TRUE(IsLowerHex64(c->AttributionSalt)) << c->AttributionSalt;

  ConfigPtr again = Get();
  EXPECT_EQ(again->ID, c->ID);
  EXPECT_EQ(again->AttributionSalt, c->AttributionSalt);
  EXPECT_EQ(Get()->UpdatedAt, again->UpdatedAt);  // reading writes nothing

  // A cleared salt is made again on the next read.
  Must(client_.PlatformConfig().UpdateOneID(c->ID).SetAttributionSalt("").Exec(ctx_));
  // The ID must stay the same, so the salt goes into the existing row; it must also differ from
  // the old one, so it is made anew and not restored.
  ConfigPtr refilled = Get();
  EXPECT_EQ(refilled->ID, c->ID);
  EXPECT_TRUE(IsLowerHex64(refilled->AttributionSalt));
  EXPECT_NE(refilled->AttributionSalt, c->AttributionSalt);
}

TEST_P(PlatformConfigTest, ConcurrentFirstCallsCreateOneRow) {
  constexpr int kThreads = 8;
  std::vector<Uuid> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto c = GetOrCreate(ctx_, client_);
      // Each thread writes only its own slot, so no lock is needed. A failed call leaves a default
      // Uuid there, which the comparison with ids[0] shows unless every call fails; the row count
      // covers that case.
      if (c.ok()) ids[i] = (*c)->ID;
    });
  }
  for (auto& t : threads) t.join();
  for (const Uuid& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(Must(client_.PlatformConfig().Query().Count(ctx_)), 1);
}

TEST_P(PlatformConfigTest, UpdateValidatesAndSavesNothingOnRejection) {
  struct Case {
    const char* name;
    std::function<void(UpdateInput&)> fill;
    std::string field;  // empty: accepted
    std::string message;
  };
  // Both ranges include their ends: 100 and 100000 pass, 100.5 and 100001 do not. A base price
  // given as null is refused, though it may be left out. For a member of a multiplier object the
  // field is a dotted path, such as tlp_multipliers.red, while the message stays general.
  const std::vector<Case> cases = {
      {"fee at the upper bound", [](UpdateInput& in) { in.platform_fee_pct = 100; }, "", ""},
      {"fee above 100", [](UpdateInput& in) { in.platform_fee_pct = 100.5; }, "platform_fee_pct",
       "platform_fee_pct must be 0-100"},
      {"negative fee", [](UpdateInput& in) { in.platform_fee_pct = -0.1; }, "platform_fee_pct",
       "platform_fee_pct must be 0-100"},
      {"query limit at the bound", [](UpdateInput& in) { in.rate_limit_query_per_min = 100000; }, "", ""},
      {"negative query limit", [](UpdateInput& in) { in.rate_limit_query_per_min = -1; }, "rate_limit_query_per_min",
       "rate_limit_query_per_min must be between 0 and 100000"},
      {"login limit above the bound", [](UpdateInput& in) { in.rate_limit_login_per_min = 100001; },
       "rate_limit_login_per_min", "rate_limit_login_per_min must be between 0 and 100000"},
      {"engine multipliers not an object",
       [](UpdateInput& in) { in.bounty_pricing = UpdateInput::Object{{"engine_multipliers", 3}}; },
       "engine_multipliers", "engine_multipliers must be an object"},
      {"negative multiplier member",
       [](UpdateInput& in) { in.bounty_pricing = UpdateInput::Object{{"tlp_multipliers", {{"red", -1}}}}; },
       "tlp_multipliers.red", "multiplier must be a non-negative number"},
      {"null base price",
       [](UpdateInput& in) { in.bounty_pricing = UpdateInput::Object{{"base_nqx_cents", nullptr}}; },
       "base_nqx_cents", "base_nqx_cents must be a non-negative number"},
      {"unknown pricing keys pass",
       [](UpdateInput& in) { in.bounty_pricing = UpdateInput::Object{{"whatever", "x"}, {"priority_multiplier", 2}}; },
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one row, and accepted ones change what later cases start from, so the
    // comparison must be with the state just before the update, not with the defaults.
    ConfigPtr before = Get();
    UpdateInput in;
    // The case name makes the key different each time. After a rejection the earlier key must
    // still be there, which shows that one bad member keeps the good ones from being saved too.
    in.stripe_publishable_key = std::string("pk_") + c.name;  // valid, applied before the checked member
    c.fill(in);
    auto r = Update(ctx_, client_, in);
    ConfigPtr after = Get();
    if (c.field.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(after->StripePublishableKey, *in.stripe_publishable_key);
      continue;
    }
    ASSERT_FALSE(r.ok());
    auto* v = r.error().As<ValidationError>();
    ASSERT_NE(v, nullptr) << r.error().Message();
    EXPECT_EQ(v->Field(), c.field);
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(after->StripePublishableKey, before->StripePublishableKey);
    EXPECT_EQ(after->PlatformFeePct, before->PlatformFeePct);
  }
}

TEST_P(PlatformConfigTest, AdminRoutesShowFlagsNotSecretsAndRefuseBadBodies) {
  std::vector<std::pair<int, int>> applied;
  std::mutex mu;
  TestServer server;
  http::Router admin = server.app().Group("/api/v1/admin");
  // Records each pair of limits handed over. The lock is needed because the callback can run on a
  // server thread while the test reads the list.
  const RateLimits rate_limits{.configure = [&](int login, int query) {
    std::lock_guard lk(mu);
    applied.emplace_back(login, query);
  }, .sweep = {}};
  RegisterPlatformConfigRoutes(admin, Services{.db = &client_, .limits = &rate_limits});
  server.Start();

  auto put = [&](const std::string& body) { return server.Do("PUT", "/api/v1/admin/config/", {}, body); };
  // Some values change on the way: 2500.7 must come back as 2500 and the engine name YARA as yara.
  // No tlp_multipliers are sent, so the amber value of 1.3 comes from the defaults.
  auto r = put(R"({"stripe_secret_key":"sk_live_SECRET","google_client_id":"gid","google_client_secret":"gsec",)"
               R"("bounty_pricing":{"base_nqx_cents":2500.7,"engine_multipliers":{"YARA":2}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The secrets are searched for in the raw text, so a leak under any key would be found.
  EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
  EXPECT_EQ(r.body.find("gsec"), std::string::npos);
  auto j = nlohmann::ordered_json::parse(r.body);
  EXPECT_EQ(j["stripe_configured"], true);
  EXPECT_EQ(j["webhook_configured"], false);
  EXPECT_EQ(j["google_oauth_configured"], true);
  EXPECT_EQ(j["google_client_id"], "gid");
  EXPECT_FALSE(j.contains("stripe_publishable_key"));
  EXPECT_EQ(j["managed_fields"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["bounty_pricing"]["base_nqx_cents"], 2500);
  EXPECT_EQ(j["bounty_pricing"]["engine_multipliers"]["yara"], 2);
  EXPECT_EQ(j["bounty_pricing"]["tlp_multipliers"]["amber"], 1.3);
  // Compared as text because a parsed 15.0 would also equal 15.
  EXPECT_NE(r.body.find(R"("platform_fee_pct":15,)"), std::string::npos) << r.body;
  // ordered_json keeps the order of the text, so these two lines fix which key comes first and
  // which last.
  EXPECT_EQ(j.begin().key(), "stripe_configured");
  EXPECT_EQ((--j.end()).key(), "blob_store");
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(applied.empty());  // no limit in the body
  }

  auto limits = put(R"({"rate_limit_login_per_min":0,"rate_limit_query_per_min":300})");
  ASSERT_EQ(limits.status, 200) << limits.body;
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(applied.size(), 1u);
    // The 0 must arrive as a value and not be taken for a missing limit. One call carries both
    // numbers.
    EXPECT_EQ(applied[0], std::make_pair(0, 300));
  }

  struct Bad {
    std::string body;
    std::string error;
  };
  // The first body pairs a bad fee with a sentry_dsn, which the GET below must not show. The last
  // one only has to name the unknown key in its error.
  for (const Bad& b : std::vector<Bad>{
           {R"({"platform_fee_pct":100.5,"sentry_dsn":"https://x@y/1"})", "platform_fee_pct must be 0-100"},
           {R"({"bounty_pricing":{"engine_multipliers":{"sigma":-1}}})", "multiplier must be a non-negative number"},
           {R"({"nope":1})", ""},
       }) {
    SCOPED_TRACE(b.body);
    auto bad = put(b.body);
    EXPECT_EQ(bad.status, 400);
    auto err = nlohmann::json::parse(bad.body);
    if (!b.error.empty()) EXPECT_EQ(err["error"], b.error);
    else EXPECT_NE(err["error"].get<std::string>().find("nope"), std::string::npos) << bad.body;
  }
  auto got = server.Do("GET", "/api/v1/admin/config/");
  ASSERT_EQ(got.status, 200);
  auto g = nlohmann::json::parse(got.body);
  // The fee is still the default and the limits are those of the second PUT, so the three refused
  // bodies left no trace.
  EXPECT_EQ(g["platform_fee_pct"], 15);
  EXPECT_FALSE(g.contains("sentry_dsn"));
  EXPECT_EQ(g["rate_limit_login_per_min"], 0);
  EXPECT_EQ(g["rate_limit_query_per_min"], 300);
}

NQ_DATA_BACKENDS(PlatformConfigTest);

}  // namespace
}  // namespace nq::platform
