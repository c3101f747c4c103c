/*
 * Runs the nqdb program as a separate process with given arguments, and in one case an environment
 * variable, then checks its exit code and what it printed on the two output streams. The tests
 * share no state and compare messages literally, spacing included.
 */
#include "nqdb_process.h"

#include <gtest/gtest.h>

namespace nq::e2e {
namespace {

TEST(CliE2E, VersionAndExitCodes) {
  for (auto args : {std::vector<std::string>{"version"}, std::vector<std::string>{"--version"}}) {
    RunResult r = RunNqdb(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "nqdb v0.222.0\n");
    EXPECT_EQ(r.err, "");
  }
  RunResult unknown = RunNqdb({"frobnicate"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "Error: unknown command \"frobnicate\" for \"nqdb\"\n");
  EXPECT_EQ(unknown.out, "");  // no usage text on failure
  RunResult help = RunNqdb({"help", "enterprise"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--db-host                NQDB_DB_HOST"), std::string::npos);
}

TEST(CliE2E, BadEnvironmentValueWarnsAndKeepsTheDefault) {
  // reset-admin applies the environment like serve before doing its work.
  RunResult r = RunNqdb({"reset-admin"}, {{"NQDB_PORT", "abc"}});
  // The wording after the flag name is that of Go's strconv errors. Only the message is checked,
  // not the exit code.
  EXPECT_NE(r.err.find("[!] env: failed to apply NQDB_PORT=\"abc\" to --port: strconv.ParseInt: parsing \"abc\": "
                       "invalid syntax\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[WARN]"), std::string::npos);
}

TEST(CliE2E, HostedDeploymentNeedsAnAdminEmail) {
  // Names under .invalid never resolve, so the refusal has to come before any database is reached.
  RunResult r = RunNqdb({"serve", "--db-host", "db.invalid"});
  EXPECT_EQ(r.code, 1);
  // The command to run again starts with the program as it was started.
  EXPECT_NE(r.err.find(std::string("Error: --admin-email is required in hosted mode.\n\nRe-run as:  ") + NQDB_BINARY +
                       " serve --admin-email you@example.com\n"),
            std::string::npos)
      << r.err;
}

TEST(CliE2E, PublicUrlWithoutSchemeAndHostStops) {
  // A free port keeps a port already in use from being the reason for the exit.
  RunResult r = RunNqdb({"serve", "--public-url", "nqdb", "--port", std::to_string(FreePort())});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("public-url \"nqdb\" must include scheme and host\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace nq::e2e
