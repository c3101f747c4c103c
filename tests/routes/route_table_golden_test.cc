// The whole route table as serve builds it (the chain, the route tree over a
// SQLite database in memory, the uploads route and a front end), compared with
// golden/route_table.txt. NQ_UPDATE_GOLDEN=1 rewrites the file.
#include "aiskills/bundle.h"
#include "core/http_client.h"
#include "core/scheduler.h"
#include "enrichment/service.h"
#include "federation/instance.h"
#include "cmd/serve_flags.h"
#include "cmd/serve_steps.h"
#include "cmd/storage.h"
#include "core/cookies.h"
#include "core/events.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "data/builders.h"
#include "data/client.h"
#include "data/gen/platform_config.h"
#include "data/migrate/migrate.h"
#include "midware/auth.h"
#include "platform/platform_config.h"
#include "api/frontend/frontend.h"
#include "feeds/poller.h"
#include "routes/module_list.h"
#include "tlpwhite/syncer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace nq::testing {
// Builds an app the way serve does, prints its route table and compares it with a checked-in text
// file. Build adds the middleware chain, any early routes, the API tree, the uploads route and the
// front end in that order, which matters because the table lists routes in registration order.
// ExpectGolden then compiles the app and either compares the table or rewrites the file. The last
// test uses the same Build but expects Start to refuse the app.
const embed::Tree& FixtureFrontendTree();
}

namespace nq::routes::testing {
namespace {

// Each line begins with "#", so WithoutComments drops it on reading and its wording can change
// without failing the comparison.
constexpr const char* kHeader =
    "# Every route nqdb serves (local deployment, default flags), in registration order,\n"
    "# with the middleware that runs before it, in order. A trailing \"?\" marks middleware\n"
    "# that passes most requests on and ends only some (rate limits, CSRF, CORS preflights,\n"
    "# health checks); \"~\" marks one whose prefix covers only some paths of the route.\n"
    "# Regenerate: NQ_UPDATE_GOLDEN=1 build/tests/routes/routes_tests --gtest_filter='RouteTableGolden*'\n";

class RouteTableGoldenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_ = cmd::DefaultServeOptions();
    opts_.deployment = "local";
    opts_.error_log = "";
    // The key belongs to the process, not to the fixture, so a later SetUp keeps the one already
    // set.
    if (!data::seal::HasKey()) data::seal::SetKey(std::vector<uint8_t>(32, 7));
    db_ = data::Client::Open("sqlite3", ":memory:").value();
    ASSERT_FALSE(db_.Schema().Create(Context::Background()));
  }
  void TearDown() override { (void)db_.Close(); }

  // The table of an App built in serve's order; `early` registers between the
  // chain and the route tree.
  void Build(http::App& app, const std::function<void(http::App&)>& early = {}) {
    cmd::SetLogLevel(app, opts_);
    cookies::Init(8181);
    cmd::InstallErrorReporting(app);
    cmd::SetMiddleware(app, opts_);
    if (early) early(app);
    // The services built below are locals of Build, so an app from here is for inspecting its
    // routes and not for serving requests.
    Services svc;
    svc.options = &opts_;
    svc.db = &db_;
    svc.hub = &hub_;
    svc.platform_config = [db = &db_](const Context& ctx) { return platform::GetOrCreate(ctx, *db); };
    svc.http = &http_;
    svc.identity = &identity_;
    svc.broker_state = &broker_state_;
    tlpwhite::Syncer tlp_white(svc);
    svc.tlp_white = &tlp_white;
    feeds::Poller feed_poller(svc);
    svc.feeds = &feed_poller;
    enrichment::Service enrich(db_, {});
    svc.enrichment = &enrich;
    aiskills::Adapter skill_store(db_);
    auto skills = aiskills::Construct(skill_store, {.workers = &workers_});
    svc.skills = skills.get();
    cmd::SetAPIRoutes(app, svc, routes::Modules());
    // The directory must not be empty, since MountUploads adds no route for an empty one, and the
    // front end follows because its fallback answers paths nothing else has claimed.
    frontend::MountUploads(app, ::testing::TempDir());
    frontend::MountFrontend(app, nq::testing::FixtureFrontendTree());
  }

  ServeOptions opts_;
  scheduler::Scheduler workers_;
  events::Hub hub_;
  net::HttpClient http_;
  federation::InstanceIdentity identity_;
  federation::BrokerState broker_state_;
  data::Client db_;
};

std::string WithoutComments(const std::string& text) {
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line)) {
    // getline removes the newline and each kept line gets one back, so a golden file without a
    // final newline still compares equal. Blank lines are kept and count.
    if (!line.starts_with("#")) out += line + "\n";
  }
  return out;
}

// The table of `app` against the golden file `name` (rewritten under NQ_UPDATE_GOLDEN=1).
void ExpectGolden(http::App& app, const std::string& name, const char* header) {
  ASSERT_FALSE(app.Compile());
  std::string table = http::FormatRouteTable(app.Routes());
  const std::string path = std::string(NQ_ROUTES_GOLDEN_DIR) + "/" + name;
  const char* update = std::getenv("NQ_UPDATE_GOLDEN");
  // Only the exact value 1 rewrites the file; with anything else, "true" included, the comparison
  // runs as usual.
  if (update && std::string_view(update) == "1") {
    std::ofstream(path) << header << table;
    // Returns from the function and marks the test as skipped, so a run that rewrote the file does
    // not pass for a comparison.
    GTEST_SKIP() << "rewrote " << path;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << path << " is missing; run with NQ_UPDATE_GOLDEN=1";
  std::stringstream golden;
  golden << in.rdbuf();
  // Only the golden side is stripped; the formatted table is compared as it is.
  EXPECT_EQ(WithoutComments(golden.str()), table)
      << "the route table changed; if that is meant, regenerate the golden file with NQ_UPDATE_GOLDEN=1";
}

TEST_F(RouteTableGoldenTest, MatchesTheCheckedInTable) {
  http::App app;
  Build(app);
  ExpectGolden(app, "route_table.txt", kHeader);
}

// With an analytics domain and a central marketplace: the analytics paths at
// the root, and the marketplace's paths proxied behind their scope guards.
TEST_F(RouteTableGoldenTest, WithTheProxiesMatchesItsTable) {
  opts_.analytics_domain = "nq.example";
  opts_.analytics_host = "https://analytics.example";
  // The options and the stored marketplace address are set before Build, because which routes
  // exist is decided while the app is being built.
  auto cfg = platform::GetOrCreate(Context::Background(), db_);
  ASSERT_TRUE(cfg.ok());
  ASSERT_TRUE(db_.PlatformConfig().UpdateOneID((*cfg)->ID).SetMarketplaceURL("https://market.example").Save(
      Context::Background()).ok());
  http::App app;
  Build(app);
  ExpectGolden(app, "route_table_proxies.txt",
               "# The route table of golden/route_table.txt with --analytics-domain and --analytics-host set and a\n"
               "# central marketplace named in the platform configuration.\n"
               "# Regenerate: NQ_UPDATE_GOLDEN=1 build/tests/routes/routes_tests --gtest_filter='RouteTableGolden*'\n");
}

TEST_F(RouteTableGoldenTest, AnAPIRouteAheadOfTheAuthenticationGuardStopsTheStart) {
  http::App app;
  auto ok = [](http::Ctx& c) { return c.SendString("open"); };
  // Of these routes two must be reported, in registration order. They go in ahead of the route
  // tree, and so ahead of its authentication guard.
  Build(app, [&](http::App& a) {
    a.Get("/api/v1/early/", ok);
    a.Get("/api/v1/version", ok);           // public by name
    a.Post("/api/v1/auth/token/", ok);      // public by name
    a.Get("/api/v1x/sibling", ok);          // not under /api/v1
    // This guard would stop a DELETE of items/mine but not of items/42, so the next route still
    // counts as reachable without it.
    a.Use("/api/v1/items/mine", midware::EnforceAuthorization());  // covers only some paths of the next route
    a.Delete("/api/v1/items/:id", ok);
  });
  // The check is part of Start, so such an app fails before it serves anything; no Bind is needed
  // to see it.
  Error e = app.Start();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(),
            "route table: reachable without the authentication guard and not public: GET /api/v1/early/, DELETE "
            "/api/v1/items/:id");
}

}  // namespace
}  // namespace nq::routes::testing
