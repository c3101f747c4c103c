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
  EXPECT_EQ(o.update_check_url, kDefaultUpdateCheckURL);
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

}  // namespace
}  // namespace nq::cmd
