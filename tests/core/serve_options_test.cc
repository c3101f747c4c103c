// The typed serve options: every serve flag fills its own member, from the
// command line or its NQDB_ variable, and the one-shot commands that share the
// flags read the same options.
#include "cmd/commands.h"
#include "cmd/serve_flags.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace nq::cmd {
namespace {

TEST(ServeOptions, DefaultsComeFromTheFlagTable) {
  ServeOptions o = DefaultServeOptions();
  EXPECT_EQ(o.port, 8181);
  EXPECT_EQ(o.metrics_port, 9000);
  EXPECT_EQ(o.db_port, 5432);
  EXPECT_EQ(o.blob_dir, "./blobs");
  EXPECT_TRUE(o.blob_minio_ssl);
  EXPECT_EQ(o.environment, "prod");
  EXPECT_EQ(o.audit_retention_interval, 1440);
  EXPECT_EQ(o.audit_retention_days, 365);
  EXPECT_EQ(o.update_check_url, "");  // no release host is built in
  EXPECT_EQ(o.error_log, "./errors.log");
  EXPECT_FALSE(o.test);
  EXPECT_TRUE(o.given.empty());
}

// A flag bound to no member, or two flags bound to one, shows up here.
TEST(ServeOptions, EveryFlagSetsItsOwnMember) {
  cli::FlagSet names;
  RegisterServeFlags(names);
  const ServeOptions defaults = DefaultServeOptions();
  std::set<std::ptrdiff_t> members;  // where each flag's member lies in the struct
  for (const auto& f : names.Ordered()) {
    cli::FlagSet fs;
    RegisterServeFlags(fs);
    std::vector<std::string> pos;
    std::string value = f->type == cli::FlagType::kBool ? (f->boolean ? "false" : "true")
                        : f->type == cli::FlagType::kInt ? "4242"
                                                         : "value-of-" + f->name;
    ASSERT_FALSE(fs.Parse({"--" + f->name + "=" + value}, &pos)) << f->name;
    ServeOptions o = ReadServeOptions(fs);
    ASSERT_EQ(o.given.size(), 1u) << f->name;
    ServeOptions back = o;
    back.given.clear();
    EXPECT_NE(back, defaults) << f->name << " changes no member";
    // Restore the one member from the defaults: everything else must be equal.
    std::visit([&](auto m) { back.*m = defaults.*m; }, o.given[0]);
    EXPECT_EQ(back, defaults) << f->name << " changes more than its member";
    auto offset = std::visit(
        [&](auto m) { return reinterpret_cast<const char*>(&(o.*m)) - reinterpret_cast<const char*>(&o); },
        o.given[0]);
    EXPECT_TRUE(members.insert(offset).second) << f->name << " shares a member";
  }
  EXPECT_EQ(members.size(), names.Ordered().size());
}

TEST(ServeOptions, CommandLineBeatsTheEnvironmentAndBadValuesAreLeft) {
  auto root = BuildRootCommand();
  cli::Command* seed = nullptr;
  for (const auto& c : root->Children()) {
    if (c->Name() == "seed-platform-config") seed = c.get();
  }
  ASSERT_NE(seed, nullptr);
  std::vector<std::string> pos;
  ASSERT_FALSE(seed->Flags().Parse({"--port", "9", "--db-host=db.internal"}, &pos));
  ::setenv("NQDB_PORT", "1", 1);
  ::setenv("NQDB_DEPLOYMENT", "hosted", 1);
  ::setenv("NQDB_DB_PORT", "not-a-number", 1);
  ServeOptions o = ParseServeOptions(*seed);
  ::unsetenv("NQDB_PORT");
  ::unsetenv("NQDB_DEPLOYMENT");
  ::unsetenv("NQDB_DB_PORT");
  EXPECT_EQ(o.port, 9);
  EXPECT_EQ(o.db_host, "db.internal");
  EXPECT_EQ(o.deployment, "hosted");
  EXPECT_EQ(o.db_port, 5432);
  EXPECT_TRUE(o.Given(&ServeOptions::port));
  EXPECT_TRUE(o.Given(&ServeOptions::deployment));
  EXPECT_FALSE(o.Given(&ServeOptions::db_port));
  EXPECT_FALSE(o.Given(&ServeOptions::broker_url));
}

// The environment variables that are no flag's form are read for every
// command; the test hooks only under --test (given or from NQDB_TEST).
TEST(ServeOptions, TestHooksAreReadOnlyInTestMode) {
  const std::vector<std::pair<const char*, const char*>> vars = {
      {"NQ_METRICS", "off"},
      {"NQ_SLOW_QUERY_MS", "20"},
      {"LOG_LEVEL", "warn"},
      {"WYRT_BUS_DSN", "host=127.0.0.1"},
      {"NQDB_SEAL_KEY", "a2V5"},
      {"NQDB_SECURITY_EVENT_RETENTION_DAYS", "7"},
      {"NQDB_E2E_IMPORT_KILL_AFTER_COMMITS", "3"},
      {"NQDB_E2E_SIGNING_SEED", "77"},
      {"NQDB_STRIPE_BASE_URL", "http://127.0.0.1:1"},
      {"NQDB_RESEND_BASE_URL", "http://127.0.0.1:2"},
      {"NQDB_GOOGLE_AUTH_URL", "http://127.0.0.1:3/auth"},
      {"NQDB_GOOGLE_TOKEN_URL", "http://127.0.0.1:3/token"},
      {"NQDB_GOOGLE_USERINFO_URL", "http://127.0.0.1:3/userinfo"},
      {"NQDB_E2E_SLOW_ROUTE", "1"},
      {"NQDB_E2E_EVENTS", "1"},
      {"NQDB_E2E_FEED_TICK_MS", "250"},
      {"NQDB_E2E_SKILLS", "1"},
  };
  for (const auto& [name, value] : vars) ::setenv(name, value, 1);
  auto parse = [](std::vector<std::string> args, bool test_from_env) {
    auto root = BuildRootCommand();
    cli::Command* serve = nullptr;
    for (const auto& c : root->Children()) {
      if (c->Name() == "serve") serve = c.get();
    }
    std::vector<std::string> pos;
    EXPECT_FALSE(serve->Flags().Parse(args, &pos));
    if (test_from_env) ::setenv("NQDB_TEST", "true", 1);
    ServeOptions o = ParseServeOptions(*serve);
    ::unsetenv("NQDB_TEST");
    return o;
  };
  const ServeOptions plain = parse({}, false);
  const ServeOptions given = parse({"--test"}, false);
  const ServeOptions from_env = parse({}, true);
  const ServeOptions defaults = DefaultServeOptions();
  for (const auto& [name, value] : vars) ::unsetenv(name);
  const ServeOptions unset = parse({"--test"}, false);

  const EnvSettings env{"off", "20", "warn", "host=127.0.0.1", "a2V5", "7"};
  TestHooks hooks;
  hooks.import_kill_after_commits = "3";
  hooks.signing_seed = "77";
  hooks.stripe_base_url = "http://127.0.0.1:1";
  hooks.resend_base_url = "http://127.0.0.1:2";
  hooks.google_auth_url = "http://127.0.0.1:3/auth";
  hooks.google_token_url = "http://127.0.0.1:3/token";
  hooks.google_userinfo_url = "http://127.0.0.1:3/userinfo";
  hooks.slow_route = "1";
  hooks.events = "1";
  hooks.feed_tick_ms = "250";
  hooks.skills = "1";
  EXPECT_EQ(plain.env, env);
  EXPECT_EQ(plain.test_hooks, TestHooks{}) << "ignored outside test mode";
  EXPECT_EQ(given.env, env);
  EXPECT_EQ(given.test_hooks, hooks);
  EXPECT_TRUE(from_env.test);
  EXPECT_EQ(from_env.test_hooks, hooks);
  EXPECT_EQ(unset.env, EnvSettings{});
  EXPECT_EQ(unset.test_hooks, TestHooks{});
  EXPECT_EQ(defaults.env, EnvSettings{}) << "the defaults read no environment";
  EXPECT_EQ(defaults.test_hooks, TestHooks{});
}

}  // namespace
}  // namespace nq::cmd
